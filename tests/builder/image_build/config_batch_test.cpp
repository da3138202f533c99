/*
 * Tests ConfigBatch, which collects groups of buildah commands for one container and folds all of
 * that container's `buildah config` calls into a single merged call. Commands it cannot fold are
 * kept in their order, to run after the merged call. From the merged options and the image
 * configuration after them, it derives either the options a run needs or a list of configuration
 * edits; when these cannot be derived exactly, it yields nothing.
 */
#include "builder/image_build/config_batch.hpp"

#include <gtest/gtest.h>

namespace orvane_builder::image_build {
namespace {

using buildah::BuildahCommand;

// Builds `buildah config <options...> <container>`, with the container name always as the last
// argument, as buildah expects.
BuildahCommand config(std::vector<std::string> options,
                      std::string container = "ctr") {
  BuildahCommand command("config");
  for (auto& option : options) {
    command.arg(std::move(option));
  }
  return std::move(command).arg(std::move(container));
}

// Renders an empty optional as "(none)" so that a failed comparison prints readable text on both
// sides.
std::string text(const std::optional<BuildahCommand>& command) {
  return command ? command->to_command_string() : "(none)";
}

// Options that may repeat (--env, --label, --volume) build up in the order given. Single-valued
// ones such as --workingdir and the health-check pair keep only their last value, placed where
// that last value came: /a disappears, and /b follows --env A=3.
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
  // Every command added was a config call on "ctr", so nothing remains to run separately.
  EXPECT_TRUE(batch.other_commands().empty());
}

TEST(ConfigBatch, OtherCommandsRunAfterTheMergedCallInOrder) {
  ConfigBatch batch("ctr");
  const auto mkdir1 = BuildahCommand("copy").arg("ctr").arg("/e").arg("/a");
  const auto mkdir2 = BuildahCommand("copy").arg("ctr").arg("/e").arg("/b");
  const auto elsewhere = config({"--user", "u"}, "other");
  batch.add({config({"--workingdir", "/a"}), mkdir1});
  // elsewhere targets container "other", so it cannot be merged and lands among the other
  // commands, between the two copies.
  batch.add({elsewhere, config({"--workingdir", "/b"}), mkdir2});
  // The /b of the second group replaces the /a of the first, because the merge spans all groups
  // added.
  EXPECT_EQ(text(batch.config_command()), "buildah config --workingdir /b ctr");
  EXPECT_EQ(batch.other_commands(),
            (std::vector<BuildahCommand>{mkdir1, elsewhere, mkdir2}));
}

TEST(ConfigBatch, NothingToMerge) {
  ConfigBatch batch("ctr");
  EXPECT_TRUE(batch.empty());
  // Adding an empty group changes nothing: the batch stays empty and there is no merged call.
  batch.add({});
  EXPECT_EQ(batch.config_command(), std::nullopt);
  EXPECT_TRUE(batch.empty());
}

// A run told these options sees what the merged call would set: the
// values come from the configuration after it, as buildah config stores
// them once it has expanded its doubled dollars.
TEST(ConfigBatch, RunOptionsCarryWhatARunReadsOrNothing) {
  // The configuration the stage has after the commands; run_options and state_edits take their
  // values from here, not from the command text.
  ImageConfig after;
  after.env.set("PATH", "/bin");
  after.env.set("A", "$3");
  after.env.set("API_TOKEN", "t");
  after.workdir = "/b";
  after.user = "app";
  struct Case {
    const char* name;
    std::vector<BuildahCommand> commands;
    // An empty vector means a run needs no extra options; an empty optional means the options
    // cannot be expressed as run arguments at all.
    std::optional<std::vector<std::string>> options;
  };
  using Options = std::vector<std::string>;
  // In the first case, the label, port and command are left out because a run does not read them.
  // A=$$3 comes through as A=$3, taken from after, and /a loses to /b. A volume, a health check, a
  // non-config command or a secret-like variable name each make the whole result empty.
  const Case cases[] = {
      {"environment, directory and user",
       {config({"--env", "A=1", "--label", "x=y", "--workingdir", "/a"}),
        config({"--env", "A=$$3", "--user", "app", "--workingdir", "/b"}),
        config({"--port", "80/tcp", "--cmd", "[\"sh\"]"})},
       Options{"--env", "A=$3", "--workingdir", "/b", "--user", "app"}},
      {"image only", {config({"--label", "x=y"})}, Options{}},
      {"a volume is mounted by a run", {config({"--volume", "/v"})}, {}},
      {"buildah parses a health check",
       {config({"--healthcheck", "CMD-SHELL a"})},
       {}},
      {"a command of another kind",
       {BuildahCommand("copy").arg("ctr").arg("/e").arg("/a")},
       {}},
      {"a secret-like name stays out of a run's arguments",
       {config({"--env", "API_TOKEN=t"})},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigBatch batch("ctr");
    batch.add(c.commands);
    // The batch is fresh for each case, so no case's commands leak into the next.
    EXPECT_EQ(batch.run_options(after), c.options);
  }
}

TEST(ConfigBatch, StateEditsAreTheMergedCallsSettersOrNothing) {
  ImageConfig after;
  after.env.set("A", "$3");  // the stage's value; the call's is escaped
  after.env.set("B", "b");
  using Kind = ConfigEdit::Kind;
  using Edits = std::vector<ConfigEdit>;
  struct Case {
    const char* name;
    std::vector<BuildahCommand> commands;
    // An empty optional means the merged call cannot be replayed as plain edits.
    std::optional<Edits> edits;
  };
  // A label's value is split at its first "=" (x and y=z). A port is held in the key field. The
  // later --user 0 replaces app. An exec-form --cmd is parsed as a JSON list into arguments.
  const Case cases[] = {
      {"setters in order, single values replaced",
       {config({"--env", "A=$$3", "--label", "x=y=z", "--user", "app"}),
        config({"--port", "80/tcp", "--env", "B=b", "--workingdir", "/w"}),
        config({"--user", "0", "--cmd", R"(["sh", "-c", "x"])"})},
       Edits{{Kind::env, "A", "$3", {}},
             {Kind::label, "x", "y=z", {}},
             {Kind::port, "80/tcp", "", {}},
             {Kind::env, "B", "b", {}},
             {Kind::workdir, "", "/w", {}},
             {Kind::user, "", "0", {}},
             {Kind::cmd, "", "", {"sh", "-c", "x"}}}},
      {"a shell-form command",
       {config({"--cmd", R"(/bin/sh -c "echo \"a\\b\" $X")"})},
       Edits{{Kind::cmd, "", "", {"/bin/sh", "-c", R"(echo "a\b" $X)"}}}},
      {"a command not in either form",
       {config({"--cmd", R"(/bin/sh -c "a\tb")"})},
       {}},
      {"an empty command list", {config({"--cmd", "[]"})}, {}},
      {"a variable the stage does not have", {config({"--env", "C=1"})}, {}},
      {"a port removed", {config({"--port", "80/tcp-"})}, {}},
      {"a volume", {config({"--label", "x=y", "--volume", "/v"})}, {}},
      {"an entry point", {config({"--entrypoint", R"(["sh"])"})}, {}},
      {"a health check", {config({"--healthcheck", "CMD-SHELL a"})}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigBatch batch("ctr");
    batch.add(c.commands);
    EXPECT_EQ(batch.state_edits(after), c.edits);
  }
}

}  // namespace
}  // namespace orvane_builder::image_build
