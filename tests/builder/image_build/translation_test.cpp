// The translations run against the real buildah: each instruction is applied
// to a working container and the stored config is compared with what
// `buildah bud` stores for the same Dockerfile line.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "builder/buildah/executor.hpp"
#include "builder/image_build/translate.hpp"
#include "builder/text.hpp"
#include "support/buildah_storage.hpp"

namespace orvane_builder::image_build {
namespace {

using namespace dockerfile;
using namespace std::chrono_literals;
using buildah::BuildahCommand;
using buildah::BuildahExecutor;
using nlohmann::json;

// Builds a HEALTHCHECK check with only its command set; all timings and the retry count stay at
// their defaults.
HealthcheckInstruction::Check check_of(ShellOrExec command) {
  return {std::move(command), {}, {}, {}, {}, {}};
}

// Skipped when buildah is not installed. Otherwise one container made from scratch receives every
// case in turn, so config fields accumulate across cases. The maintainer case relies on this by
// expecting the earlier label k next to its own.
TEST(BuildahTranslation, RealBuildahStoresTheIntendedConfig) {
  const auto installed = orvane_test::installed_buildah();
  if (!installed) {
    GTEST_SKIP() << "buildah is not installed";
  }
  // Kept alive for the whole test, since every buildah call below runs while it exists.
  orvane_test::IsolatedBuildahStorage storage;
  BuildahExecutor executor(*installed);
  auto from = executor.execute_checked(BuildahCommand("from").arg("scratch"));
  ASSERT_TRUE(from.has_value()) << from.error().display();
  // The output of buildah from is trimmed so that the container name can be passed as a single
  // argument to later commands.
  const std::string container(text::trim_unicode(from->stdout_text));

  // The timeout is left unset, and the expected Healthcheck JSON has no Timeout key. The 1500ms
  // interval and 2s start period are stored as nanoseconds: 1'500'000'000 and 2'000'000'000.
  auto timed = check_of(ShellOrExec::shell("curl -f http://x/ || exit 1"));
  timed.interval = 1500ms;
  timed.start_period = 2s;
  timed.retries = 4;
  // Stored as the plain text RUN echo a,"b", although translate sends it wrapped in quotes with
  // its inner quotes doubled.
  const auto onbuild = std::make_shared<Instruction>(Instruction{
      RunInstruction{ShellOrExec::shell("echo a,\"b\""), {}, {}, {}}});

  struct Case {
    const char* name;
    Instruction instruction;
    const char* field;
    json expected;
  };
  // Several stored values differ from the arguments translate sends. SHELL words keep their quote,
  // semicolon and empty word. ENV dollars are stored as written, even though translate sends them
  // doubled. A tab in a shell-form CMD still ends up in a /bin/sh -c array. A path with a comma is
  // stored as one volume. The exec-form health check with no timings stores only Test, dropping
  // the timings of the shell check before it.
  const Case cases[] = {
      {"shell words stay whole",
       {ShellInstruction{{"/bin/bash", "-c", "it's a;b", ""}}},
       "Shell",
       json::array({"/bin/bash", "-c", "it's a;b", ""})},
      {"shell-form health check",
       {HealthcheckInstruction{timed}},
       "Healthcheck",
       {{"Test", {"CMD-SHELL", "curl -f http://x/ || exit 1"}},
        {"Interval", 1'500'000'000},
        {"StartPeriod", 2'000'000'000},
        {"Retries", 4}}},
      {"exec-form health check drops earlier timings",
       {HealthcheckInstruction{
           check_of(ShellOrExec::exec({"probe", "a b", "$X"}))}},
       "Healthcheck",
       {{"Test", {"CMD", "probe", "a b", "$X"}}}},
      {"no health check",
       {HealthcheckInstruction{HealthcheckInstruction::None{}}},
       "Healthcheck",
       {{"Test", {"NONE"}}}},
      {"env keeps literal dollars",
       {EnvInstruction{{{"P", "$HOME ${X} $$ $ end$"}}}},
       "Env",
       json::array({"P=$HOME ${X} $$ $ end$"})},
      {"shell-form cmd",
       {CmdInstruction{ShellOrExec::shell("node \"s.js\" $HOME \\x")}},
       "Cmd",
       json::array({"/bin/sh", "-c", "node \"s.js\" $HOME \\x"})},
      {"shell-form cmd with a tab",
       {CmdInstruction{ShellOrExec::shell("a\tb\nc")}},
       "Cmd",
       json::array({"/bin/sh", "-c", "a\tb\nc"})},
      {"shell-form entrypoint",
       {EntrypointInstruction{ShellOrExec::shell("run \"x\"")}},
       "Entrypoint",
       json::array({"/bin/sh", "-c", "run \"x\""})},
      {"exec-form entrypoint with a control character",
       {EntrypointInstruction{ShellOrExec::exec({"/e", "\x01"})}},
       "Entrypoint",
       json::array({"/e", "\x01"})},
      {"volume with a comma",
       {VolumeInstruction{{"/a,b"}}},
       "Volumes",
       {{"/a,b", json::object()}}},
      {"onbuild",
       {OnbuildInstruction{onbuild}},
       "OnBuild",
       json::array({"RUN echo a,\"b\""})},
      {"label", {LabelInstruction{{{"k", "$v w"}}}}, "Labels", {{"k", "$v w"}}},
      // MAINTAINER keeps its label; the author is checked below.
      {"maintainer",
       {LabelInstruction{{{"maintainer", "Jane Doe <jane@example.com>"}},
                         "Jane Doe <jane@example.com>"}},
       "Labels",
       {{"k", "$v w"}, {"maintainer", "Jane Doe <jane@example.com>"}}},
      {"user", {UserInstruction{"app:app"}}, "User", "app:app"},
      {"workdir", {WorkdirInstruction{"/srv/app"}}, "WorkingDir", "/srv/app"},
      {"expose",
       {ExposeInstruction{53, ExposeProtocol::udp}},
       "ExposedPorts",
       {{"53/udp", json::object()}}},
      {"stopsignal", {StopsignalInstruction{"SIGINT"}}, "StopSignal", "SIGINT"},
  };
  // All commands of a case are applied before inspecting. Only the one field that the case names
  // under Docker.config is compared; other fields are ignored.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& cmd : translate(container, c.instruction)) {
      auto applied = executor.execute_checked(cmd);
      ASSERT_TRUE(applied.has_value()) << applied.error().display();
    }
    auto inspected = executor.execute_checked(BuildahCommand("inspect")
                                                  .arg("--type")
                                                  .arg("container")
                                                  .arg(container));
    ASSERT_TRUE(inspected.has_value()) << inspected.error().display();
    // Parsing with exceptions turned off yields a discarded value on bad JSON, which the next
    // assertion reports as a failure instead of a throw.
    const json doc = json::parse(inspected->stdout_text, nullptr, false);
    ASSERT_FALSE(doc.is_discarded());
    const json config = doc["Docker"]["config"];
    EXPECT_EQ(config[c.field], c.expected) << config[c.field].dump();
  }
  // After all cases, the author set by the maintainer case is read from both the Docker and the
  // OCIv1 sections of the inspect output.
  const auto inspected = executor.execute_checked(
      BuildahCommand("inspect").arg("--type").arg("container").arg(container));
  ASSERT_TRUE(inspected.has_value()) << inspected.error().display();
  const json doc = json::parse(inspected->stdout_text, nullptr, false);
  EXPECT_EQ(doc["Docker"]["author"], "Jane Doe <jane@example.com>");
  EXPECT_EQ(doc["OCIv1"]["author"], "Jane Doe <jane@example.com>");
  // The container is removed only if every assertion above passed, since a failed ASSERT returns
  // from the test first.
  ASSERT_TRUE(
      executor.execute_checked(BuildahCommand::rm(container)).has_value());
}

}  // namespace
}  // namespace orvane_builder::image_build
