/*
 * Checks that translate turns each Dockerfile instruction into the buildah commands that apply it
 * to a working container, comparing only the argument lists. Each case pairs an instruction with
 * the expected list of argument vectors. ARG and an empty ENV yield no commands at all. The
 * helpers build RUN and HEALTHCHECK instructions with only the command set.
 */
#include "builder/image_build/translate.hpp"

#include <gtest/gtest.h>

namespace orvane_builder::image_build {
namespace {

using namespace dockerfile;
using namespace std::chrono_literals;
using Args = std::vector<std::vector<std::string>>;

// Collects the args of every command translate gives for container "c1". Along the way it checks
// that each command runs the buildah program with an empty environment.
Args args_of(const Instruction& instruction) {
  Args out;
  for (const auto& cmd : translate("c1", instruction)) {
    EXPECT_EQ(cmd.program, "buildah");
    EXPECT_TRUE(cmd.env.empty());
    out.push_back(cmd.args);
  }
  return out;
}

// Builds a shell-form RUN with every other field left empty or defaulted.
Instruction run_shell(std::string cmd) {
  return {RunInstruction{ShellOrExec::shell(std::move(cmd)), {}, {}, {}}};
}

HealthcheckInstruction::Check check_of(ShellOrExec command) {
  return {std::move(command), {}, {}, {}, {}, {}};
}

TEST(Translate, EachInstruction) {
  // Exec form with a cache mount and a tmpfs mount, no network and the insecure security value.
  // The expected args put --network none and the mounts before the container name, and the
  // security value adds no option.
  RunInstruction mounted{ShellOrExec::exec({"npm", "ci"}),
                         {RunMount{RunMount::Cache{"/root/.npm", {}, {}, {}}},
                          RunMount{RunMount::Tmpfs{"/tmp", 1024}}},
                         RunNetwork::none,
                         RunSecurity::insecure};
  RunInstruction host = std::get<RunInstruction>(run_shell("x").value);
  host.network = RunNetwork::host;
  // The default network adds no --network option at all, unlike host and none.
  RunInstruction default_net = host;
  default_net.network = RunNetwork::default_;

  // Durations keep their unit where it fits: 1500ms stays 1500ms and 3s stays 3s, but 2min is
  // written as 120s.
  auto timed = check_of(ShellOrExec::shell("curl -f http://x/ || exit 1"));
  timed.interval = 1500ms;
  timed.timeout = 3s;
  timed.start_period = 2min;
  timed.retries = 4;
  // Only start_interval is set, and it never reaches the args, so all timings come out as zero.
  // The exec word containing a space is single-quoted after CMD.
  auto start_interval_only = check_of(ShellOrExec::exec({"probe", "a b"}));
  start_interval_only.start_interval = 1s;

  struct Case {
    const char* name;
    Instruction instruction;
    Args expected;
  };
  // The argument rules these cases show: COPY passes --from, --chown and --chmod but not its
  // boolean or its pattern list. ADD keeps only --chown. ENV doubles a $ that precedes a name, a
  // brace, a digit or another $, but leaves a lone $ as it is, while LABEL leaves $x untouched.
  // VOLUME quotes a path containing a comma. SHELL words are joined with shell quoting. A
  // shell-form CMD goes as a double-quoted string unless it contains a tab, which switches it to
  // JSON. ONBUILD quotes the text and doubles its quotes.
  const Case cases[] = {
      {"run shell",
       run_shell("echo hello world"),
       {{"run", "c1", "--", "/bin/sh", "-c", "echo hello world"}}},
      {"run exec with mounts, no network",
       {mounted},
       {{"run", "--network", "none", "--mount=type=cache,target=/root/.npm",
         "--mount=type=tmpfs,target=/tmp,tmpfs-size=1024", "c1", "--", "npm",
         "ci"}}},
      {"run host network",
       {host},
       {{"run", "--network", "host", "c1", "--", "/bin/sh", "-c", "x"}}},
      {"run default network",
       {default_net},
       {{"run", "c1", "--", "/bin/sh", "-c", "x"}}},
      {"copy",
       {CopyInstruction{
           {"a", "b c"}, "/dst/", "builder", "1:2", "0755", true, {"*.md"}}},
       {{"copy", "--from", "builder", "--chown", "1:2", "--chmod", "0755", "c1",
         "a", "b c", "/dst/"}}},
      {"add",
       {AddInstruction{{"a.tar"}, "/opt", "app", {}, false, "sha256:x", true}},
       {{"add", "--chown", "app", "c1", "a.tar", "/opt"}}},
      {"env, one command per variable",
       {EnvInstruction{{{"A", "1"}, {"B", ""}, {"C", "x y"}}}},
       {{"config", "--env", "A=1", "c1"},
        {"config", "--env", "B=", "c1"},
        {"config", "--env", "C=x y", "c1"}}},
      {"env without variables", {EnvInstruction{}}, {}},
      {"env keeps a literal dollar",
       {EnvInstruction{{{"P", "$HOME ${X} $1 $$ $ $/ end$"}}}},
       {{"config", "--env", "P=$$HOME $${X} $$1 $$$ $ $/ end$", "c1"}}},
      {"workdir",
       {WorkdirInstruction{"/app"}},
       {{"config", "--workingdir", "/app", "c1"}}},
      {"expose tcp",
       {ExposeInstruction{8080, ExposeProtocol::tcp}},
       {{"config", "--port", "8080/tcp", "c1"}}},
      {"expose udp",
       {ExposeInstruction{53, ExposeProtocol::udp}},
       {{"config", "--port", "53/udp", "c1"}}},
      {"label",
       {LabelInstruction{{{"a", "1"}, {"b", "$x"}}}},
       {{"config", "--label", "a=1", "c1"},
        {"config", "--label", "b=$x", "c1"}}},
      {"user",
       {UserInstruction{"app:app"}},
       {{"config", "--user", "app:app", "c1"}}},
      {"entrypoint shell",
       {EntrypointInstruction{ShellOrExec::shell("node server.js")}},
       {{"config", "--entrypoint", R"(["/bin/sh", "-c", "node server.js"])",
         "c1"}}},
      {"entrypoint exec",
       {EntrypointInstruction{ShellOrExec::exec({"a\tb", "\x01"})}},
       {{"config", "--entrypoint", R"(["a\tb", "\u0001"])", "c1"}}},
      {"cmd shell",
       {CmdInstruction{ShellOrExec::shell("node \"s.js\" \\x")}},
       {{"config", "--cmd", R"(/bin/sh -c "node \"s.js\" \\x")", "c1"}}},
      {"cmd shell with a tab goes as JSON",
       {CmdInstruction{ShellOrExec::shell("a\tb")}},
       {{"config", "--cmd", R"(["/bin/sh", "-c", "a\tb"])", "c1"}}},
      {"cmd exec",
       {CmdInstruction{ShellOrExec::exec({"echo", "say \"hi\""})}},
       {{"config", "--cmd", R"(["echo", "say \"hi\""])", "c1"}}},
      {"volume, one command per path",
       {VolumeInstruction{{"/data", "/a,b"}}},
       {{"config", "--volume", "/data", "c1"},
        {"config", "--volume", "\"/a,b\"", "c1"}}},
      {"shell",
       {ShellInstruction{{"/bin/bash", "-c", "", "it's"}}},
       {{"config", "--shell", R"(/bin/bash -c '' 'it'\''s')", "c1"}}},
      {"arg", {ArgInstruction{"V", "1"}}, {}},
      {"stopsignal",
       {StopsignalInstruction{"SIGINT"}},
       {{"config", "--stop-signal", "SIGINT", "c1"}}},
      {"healthcheck none",
       {HealthcheckInstruction{HealthcheckInstruction::None{}}},
       {{"config", "--healthcheck", "NONE", "--healthcheck-interval", "0s",
         "--healthcheck-timeout", "0s", "--healthcheck-start-period", "0s",
         "--healthcheck-retries", "0", "c1"}}},
      {"healthcheck shell with timings",
       {HealthcheckInstruction{timed}},
       {{"config", "--healthcheck", "CMD-SHELL 'curl -f http://x/ || exit 1'",
         "--healthcheck-interval", "1500ms", "--healthcheck-timeout", "3s",
         "--healthcheck-start-period", "120s", "--healthcheck-retries", "4",
         "c1"}}},
      {"healthcheck exec, start interval not passed",
       {HealthcheckInstruction{start_interval_only}},
       {{"config", "--healthcheck", "CMD probe 'a b'", "--healthcheck-interval",
         "0s", "--healthcheck-timeout", "0s", "--healthcheck-start-period",
         "0s", "--healthcheck-retries", "0", "c1"}}},
      {"onbuild",
       {OnbuildInstruction{
           std::make_shared<Instruction>(run_shell("echo a,\"b\""))}},
       {{"config", "--onbuild", R"("RUN echo a,""b""")", "c1"}}},
  };
  // Each case is compared in full, so an extra, missing or reordered command or argument fails it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(args_of(c.instruction), c.expected);
  }
}

}  // namespace
}  // namespace orvane_builder::image_build
