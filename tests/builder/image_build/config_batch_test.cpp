#include "builder/image_build/config_batch.hpp"

#include <gtest/gtest.h>

namespace orvane_builder::image_build {
namespace {

using buildah::BuildahCommand;

BuildahCommand config(std::vector<std::string> options,
                      std::string container = "ctr") {
  BuildahCommand command("config");
  for (auto& option : options) {
    command.arg(std::move(option));
  }
  return std::move(command).arg(std::move(container));
}

std::string text(const std::optional<BuildahCommand>& command) {
  return command ? command->to_command_string() : "(none)";
}

TEST(ConfigBatch, MergesOptionsInOrderAndKeepsTheLastSingleValue) {
  ConfigBatch batch("ctr");
  batch.add({config({"--env", "A=1"}), config({"--env", "B=2"})});
  batch.add({config({"--workingdir", "/a"})});
  batch.add({config({"--label", "x=y", "--env", "A=3"})});
  batch.add({config({"--workingdir", "/b"})});
  batch.add(
      {config({"--healthcheck", "CMD-SHELL a", "--healthcheck-retries", "3"})});
  batch.add({config({"--healthcheck", "NONE", "--healthcheck-retries", "0"})});
  batch.add({config({"--volume", "/v"}), config({"--volume", "/w"})});
  EXPECT_EQ(text(batch.config_command()),
            "buildah config --env A=1 --env B=2 --label x=y --env A=3 "
            "--workingdir /b --healthcheck NONE --healthcheck-retries 0 "
            "--volume /v --volume /w ctr");
  EXPECT_TRUE(batch.other_commands().empty());
}

TEST(ConfigBatch, OtherCommandsRunAfterTheMergedCallInOrder) {
  ConfigBatch batch("ctr");
  const auto mkdir1 = BuildahCommand("copy").arg("ctr").arg("/e").arg("/a");
  const auto mkdir2 = BuildahCommand("copy").arg("ctr").arg("/e").arg("/b");
  const auto elsewhere = config({"--user", "u"}, "other");
  batch.add({config({"--workingdir", "/a"}), mkdir1});
  batch.add({elsewhere, config({"--workingdir", "/b"}), mkdir2});
  EXPECT_EQ(text(batch.config_command()), "buildah config --workingdir /b ctr");
  EXPECT_EQ(batch.other_commands(),
            (std::vector<BuildahCommand>{mkdir1, elsewhere, mkdir2}));
}

TEST(ConfigBatch, NothingToMerge) {
  ConfigBatch batch("ctr");
  EXPECT_TRUE(batch.empty());
  batch.add({});
  EXPECT_EQ(batch.config_command(), std::nullopt);
  EXPECT_TRUE(batch.empty());
}

}  // namespace
}  // namespace orvane_builder::image_build
