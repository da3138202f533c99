/*
 * Checks to_dockerfile_text, which writes one Instruction back as a single Dockerfile line. The
 * table covers every instruction kind, the order of options for RUN, COPY, ADD and HEALTHCHECK,
 * and when values must be quoted or switched to the JSON exec form. The second test parses the
 * written text again with Dockerfile::parse and compares debug_text(), so the writer and the
 * parser must agree on bind-mount access.
 */
#include "builder/dockerfile/dockerfile_text.hpp"

#include <gtest/gtest.h>

namespace orvane_builder::dockerfile {
namespace {

using namespace std::chrono_literals;

TEST(DockerfileText, WritesEachInstructionAsALine) {
  // Each duration uses a different unit, so every HEALTHCHECK flag is shown keeping its own unit:
  // 30s, 1500ms, 250us and 7ns, with retries 3.
  HealthcheckInstruction::Check check{
      ShellOrExec::exec({"probe", "-q"}), 30s, 1500ms, 250us, 7ns, 3};
  // The nested RUN inside ONBUILD is written without its own line break, giving "ONBUILD RUN
  // make".
  const auto nested = std::make_shared<Instruction>(
      Instruction{RunInstruction{ShellOrExec::shell("make"), {}, {}, {}}});

  struct Case {
    const char* name;
    Instruction instruction;
    const char* expected;
  };
  // Shell text is written as it is, $ included, but a line break cannot stay on one line, so it
  // forces the exec form through /bin/sh -c with the newline escaped. A COPY path with a blank
  // also switches to JSON form. ENV, ARG and LABEL values are quoted only when they hold blanks,
  // quotes or backslashes or are empty, and a LABEL key containing = is quoted too. A cache mount
  // seeded from a stage writes from= and source= before ro.
  const Case cases[] = {
      {"run shell",
       {RunInstruction{ShellOrExec::shell("echo $HOME && ls"), {}, {}, {}}},
       "RUN echo $HOME && ls"},
      {"run with options",
       {RunInstruction{ShellOrExec::exec({"npm", "ci"}),
                       {RunMount{RunMount::Cache{"/root/.npm", "npm",
                                                 CacheSharing::shared, false}}},
                       RunNetwork::none,
                       RunSecurity::insecure}},
       R"(RUN --mount=type=cache,target=/root/.npm,id=npm,sharing=shared --network=none --security=insecure ["npm", "ci"])"},
      {"run with a cache that starts as a stage's files",
       {RunInstruction{ShellOrExec::shell("make"),
                       {RunMount{RunMount::Cache{"/c", std::nullopt,
                                                 CacheSharing::locked, true,
                                                 "deps", "/cache"}}},
                       {},
                       {}}},
       "RUN --mount=type=cache,target=/c,from=deps,source=/cache,ro make"},
      {"run shell with a line break",
       {RunInstruction{ShellOrExec::shell("a\nb"), {}, {}, {}}},
       R"(RUN ["/bin/sh", "-c", "a\nb"])"},
      {"copy",
       {CopyInstruction{{"src", "lib"},
                        "/app/",
                        "build",
                        "1:1",
                        "644",
                        true,
                        {"*.md", "x"}}},
       "COPY --from=build --chown=1:1 --chmod=644 --link --exclude=*.md "
       "--exclude=x src lib /app/"},
      {"copy path with a blank",
       {CopyInstruction{{"my file"}, "/d", {}, {}, {}, false, {}}},
       R"(COPY ["my file", "/d"])"},
      {"add",
       {AddInstruction{{"a.tar"}, "/opt", {}, "755", false, "sha256:ab", true}},
       "ADD --chmod=755 --checksum=sha256:ab --keep-git-dir=true a.tar /opt"},
      {"env",
       {EnvInstruction{{{"A", "1"},
                        {"B", "x y"},
                        {"C", "say \"hi\" \\"},
                        {"D", ""},
                        {"E", "$A"}}}},
       R"(ENV A=1 B="x y" C="say \"hi\" \\" D="" E=$A)"},
      {"workdir", {WorkdirInstruction{"/srv"}}, "WORKDIR /srv"},
      {"expose", {ExposeInstruction{53, ExposeProtocol::udp}}, "EXPOSE 53/udp"},
      {"label",
       {LabelInstruction{{{"org.x", "a b"}, {"k=v", "1"}}}},
       R"(LABEL org.x="a b" "k=v"=1)"},
      {"user", {UserInstruction{"app"}}, "USER app"},
      {"entrypoint",
       {EntrypointInstruction{ShellOrExec::exec({"/e", "a\"b"})}},
       R"(ENTRYPOINT ["/e", "a\"b"])"},
      {"cmd",
       {CmdInstruction{ShellOrExec::shell("node s.js")}},
       "CMD node s.js"},
      {"volume", {VolumeInstruction{{"/a", "/b"}}}, R"(VOLUME ["/a", "/b"])"},
      {"shell",
       {ShellInstruction{{"/bin/bash", "-c"}}},
       R"(SHELL ["/bin/bash", "-c"])"},
      {"arg", {ArgInstruction{"V", "a b"}}, R"(ARG V="a b")"},
      {"arg without default", {ArgInstruction{"V", {}}}, "ARG V"},
      {"stopsignal", {StopsignalInstruction{"SIGINT"}}, "STOPSIGNAL SIGINT"},
      {"healthcheck none",
       {HealthcheckInstruction{HealthcheckInstruction::None{}}},
       "HEALTHCHECK NONE"},
      {"healthcheck",
       {HealthcheckInstruction{check}},
       R"(HEALTHCHECK --interval=30s --timeout=1500ms --start-period=250us --start-interval=7ns --retries=3 CMD ["probe", "-q"])"},
      {"onbuild", {OnbuildInstruction{nested}}, "ONBUILD RUN make"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_dockerfile_text(c.instruction), c.expected);
  }
}

// Read again, a bind mount without rw is read-only: the text must keep a
// writable one writable, and a read-only one read-only.
TEST(DockerfileText, BindMountsKeepTheirAccessWhenReadAgain) {
  // Both access modes are written and then read back.
  for (const bool readonly : {false, true}) {
    SCOPED_TRACE(readonly ? "ro" : "rw");
    const Instruction run{RunInstruction{
        ShellOrExec::shell("make"),
        {RunMount{RunMount::Bind{"/src", ".", "build", readonly}}},
        {},
        {}}};
    // "FROM x" opens the stage that the written line belongs to, so that line is the only
    // instruction of stages[0].
    const auto parsed = Dockerfile::parse("FROM x\n" + to_dockerfile_text(run));
    ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
    ASSERT_EQ(parsed->stages.at(0).instructions.size(), 1u);
    // debug_text() shows the bind's readonly flag, so any change in access makes the texts differ.
    EXPECT_EQ(parsed->stages[0].instructions[0].debug_text(), run.debug_text())
        << to_dockerfile_text(run);
  }
}

}  // namespace
}  // namespace orvane_builder::dockerfile
