/*
 * Tests `Dockerfile::parse` end to end. Text is lexed and turned into stages, each with an index,
 * optional name, base image, platform, line and a list of typed `Instruction` values. ARGs before
 * the first FROM become `global_args`. Small builder functions make expected instructions, so most
 * cases compare a whole stage's list with one EXPECT_EQ. `PrintTo` makes gtest print `debug_text`
 * on a mismatch. Error cases compare `display()` text, which begins "Dockerfile:<line>: ". Further
 * tests cover line numbers, the mode that drops line text, and very large inputs.
 */
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "builder/dockerfile/instruction.hpp"
#include "builder/log.hpp"
#include "support/captured_log.hpp"

namespace orvane_builder::dockerfile {

// Readable failures: instructions print as their structural text.
void PrintTo(const Instruction& instruction, std::ostream* os) {
  *os << instruction.debug_text();
}

namespace {

using Strings = std::vector<std::string>;
using Instructions = std::vector<Instruction>;
using std::nullopt;

// The defaults (no mounts, no network, no security) match a RUN written without those flags.
Instruction run(ShellOrExec command, std::vector<RunMount> mounts = {},
                std::optional<RunNetwork> network = nullopt,
                std::optional<RunSecurity> security = nullopt) {
  return Instruction{
      RunInstruction{std::move(command), std::move(mounts), network, security}};
}
Instruction run(std::string shell) {
  return run(ShellOrExec::shell(std::move(shell)));
}
Instruction copy(CopyInstruction c) { return Instruction{std::move(c)}; }
Instruction add(AddInstruction a) { return Instruction{std::move(a)}; }
Instruction env(StringMap vars) {
  return Instruction{EnvInstruction{std::move(vars)}};
}
Instruction label(StringMap labels) {
  return Instruction{LabelInstruction{std::move(labels)}};
}
Instruction expose(std::uint16_t port, ExposeProtocol p = ExposeProtocol::tcp) {
  return Instruction{ExposeInstruction{port, p}};
}
Instruction volume(Strings paths) {
  return Instruction{VolumeInstruction{std::move(paths)}};
}
Instruction cmd(ShellOrExec c) {
  return Instruction{CmdInstruction{std::move(c)}};
}
Instruction health(HealthcheckInstruction::Check check) {
  return Instruction{HealthcheckInstruction{std::move(check)}};
}
Instruction arg(std::string name, std::optional<std::string> value = nullopt) {
  return Instruction{ArgInstruction{std::move(name), std::move(value)}};
}
Instruction onbuild(Instruction nested) {
  // The trigger is held through a `shared_ptr` to a const `Instruction`.
  return Instruction{OnbuildInstruction{
      std::make_shared<const Instruction>(std::move(nested))}};
}
ShellOrExec shell(std::string s) { return ShellOrExec::shell(std::move(s)); }
ShellOrExec exec(Strings argv) { return ShellOrExec::exec(std::move(argv)); }
// Matches what `parse_mount` gives for a bare "type=cache,target=…": no id, locked sharing, not
// read-only.
RunMount cache(std::string target) {
  return RunMount{
      RunMount::Cache{std::move(target), nullopt, CacheSharing::locked, false}};
}

// Instructions of the single stage of "FROM base\n" + body.
Instructions stage_of(const std::string& body) {
  const auto parsed = Dockerfile::parse("FROM base\n" + body);
  EXPECT_TRUE(parsed.has_value()) << parsed.error().display();
  if (!parsed || parsed->stages.size() != 1) {
    return {};
  }
  return parsed->stages.front().instructions;
}

struct Case {
  const char* name;
  std::string body;
  Instructions expected;
};

void check_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stage_of(c.body), c.expected);
  }
}

TEST(DockerfileParser, ReadsRunCmdEntrypointAndShell) {
  // Keywords match in any case, and "CMD []" is a valid empty exec form. Text that is not a whole
  // JSON array of strings stays shell text, so "[broken" and "[\"a\"] && b" are shell commands. In
  // the continued RUN, "&& " plus "    apt-get" gives five spaces.
  check_cases({
      {"shell and exec forms, keywords in any case",
       "RUN echo hi\nrun [\"echo\", \"hi\"]\nCmd node index.js\nCMD []\n"
       "ENTRYPOINT [\"tini\", \"--\"]\nSHELL [\"/bin/bash\", \"-c\"]\n",
       {run("echo hi"), run(exec({"echo", "hi"})), cmd(shell("node index.js")),
        cmd(exec({})), Instruction{EntrypointInstruction{exec({"tini", "--"})}},
        Instruction{ShellInstruction{{"/bin/bash", "-c"}}}}},
      {"a continued command with a comment line between the pieces",
       "RUN apt-get update && \\\n# install\n    apt-get install -y curl\n",
       {run("apt-get update &&     apt-get install -y curl")}},
      {"an array that is not JSON stays shell text",
       "RUN [broken\nCMD [\"a\"] && b\n",
       {run("[broken"), cmd(shell("[\"a\"] && b"))}},
      {"mounts, network and security become fields",
       "RUN --mount=type=cache,target=/go/pkg/mod \\\n"
       "    --mount=type=cache,target=/root/.cache/go-build \\\n"
       "    CGO_ENABLED=0 go build -ldflags=\"-w -s\" -o app .\n"
       "RUN --network=none --security=insecure --mount=type=secret,id=tok ./x\n"
       "RUN --network=host [\"make\"]\n",
       {run(shell("CGO_ENABLED=0 go build -ldflags=\"-w -s\" -o app ."),
            {cache("/go/pkg/mod"), cache("/root/.cache/go-build")}),
        run(shell("./x"), {RunMount{RunMount::Secret{"", "tok", false}}},
            RunNetwork::none, RunSecurity::insecure),
        run(exec({"make"}), {}, RunNetwork::host)}},
      {"the SELinux relabel options z and Z are accepted and do nothing",
       "RUN --mount=type=cache,target=/c,z --mount=type=cache,target=/d,Z x\n",
       {run(shell("x"), {cache("/c"), cache("/d")})}},
  });
}

TEST(DockerfileParser, TurnsHereDocumentsIntoShellScripts) {
  // A lone here-document's body is the whole script, and `<<-` strips every leading tab from each
  // body line. For a "#!" body, each interpreter word is single-quoted and the script is fed on
  // /dev/stdin under its own delimiter. When a command comes first, the shell text is that command
  // line, then each body and delimiter. Here the `<<-` body keeps its tab while the closing "B" is
  // written without it, and no newline follows the last delimiter.
  check_cases({
      {"a lone here-document is the script",
       "RUN <<EOF\napt-get update\necho done\nEOF\n",
       {run("apt-get update\necho done\n")}},
      {"<<- drops the leading tabs",
       "RUN --network=none <<-EOF\n\techo a\n\t\techo b\n\tEOF\n",
       {run(shell("echo a\necho b\n"), {}, RunNetwork::none)}},
      {"a script with #! runs through its interpreter",
       "RUN <<'PY'\n#!/usr/bin/env python3\nprint('hi')\nPY\n",
       {run("'/usr/bin/env' 'python3' /dev/stdin <<'PY'\n"
            "#!/usr/bin/env python3\nprint('hi')\nPY\n")}},
      {"documents after a command are handed to the shell",
       "RUN cat <<A >/a && cat <<-\"B\" >/b\n$x\nA\n\t$y\n\tB\nUSER u\n",
       {run("cat <<A >/a && cat <<-\"B\" >/b\n$x\nA\n\t$y\nB"),
        Instruction{UserInstruction{"u"}}}},
  });
}

// A COPY/ADD here-document is a file named by its delimiter; its body is
// kept for the build, which expands it unless the delimiter was quoted.
TEST(DockerfileParser, ReadsCopyAndAddHereDocuments) {
  // Here the third value is true for the unquoted delimiters and false for the quoted 'RAW' and
  // "EOF". Here-document sources stay in `heredocs`, apart from context files such as "ctx.txt",
  // and `<<-` strips the tab from "tabbed".
  CopyInstruction one;
  one.destination = "/etc/app.conf";
  one.heredocs = {{"EOF", "port=${PORT}\n", true}};
  CopyInstruction two;
  two.sources = {"ctx.txt"};
  two.destination = "/docs/";
  two.chown = "1:2";
  two.heredocs = {{"RAW", "raw $NAME\n", false}, {"TABS", "tabbed\n", true}};
  AddInstruction add;
  add.destination = "/a";
  add.heredocs = {{"EOF", "", false}};
  check_cases({
      {"one document, several, quoted, <<- and beside a context file",
       "COPY <<EOF /etc/app.conf\nport=${PORT}\nEOF\n"
       "COPY --chown=1:2 <<'RAW' ctx.txt <<-TABS /docs/\nraw $NAME\nRAW\n"
       "\ttabbed\n\tTABS\n"
       "ADD <<\"EOF\" /a\nEOF\n",
       {copy(one), copy(two), Instruction{add}}},
  });
  for (const auto& [text, error] : std::vector<std::pair<std::string, std::string>>{
           {"COPY <<a/b /x\nhi\na/b\n",
            "Dockerfile:2: Invalid instruction 'COPY': a here-document's name "
            "is its file's name: 'a/b' cannot be one"},
           {"COPY <<.. /x\nhi\n..\n",
            "Dockerfile:2: Invalid instruction 'COPY': a here-document's name "
            "is its file's name: '..' cannot be one"},
           {"COPY x <<EOF\nhi\nEOF\n",
            "Dockerfile:2: Invalid instruction 'COPY': a here-document must be "
            "a source, before the destination"},
           {"COPY --from=a <<EOF /x\nhi\nEOF\n",
            "Dockerfile:2: Invalid instruction 'COPY': a here-document cannot "
            "be copied --from another stage"},
           {"ONBUILD COPY <<EOF /x\nhi\nEOF\n",
            "Dockerfile:2: Invalid instruction 'ONBUILD': a COPY trigger "
            "cannot hold a here-document"},
       }) {
    const auto parsed = Dockerfile::parse("FROM a\n" + text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().display(), error);
  }
}

TEST(DockerfileParser, ReadsCopyAndAddOptions) {
  // From the cases, `CopyInstruction`'s order is sources, destination, from, chown, chmod, link,
  // excludes. `AddInstruction`'s order is sources, destination, chown, chmod, link, checksum,
  // keep-git-dir. A bare "--link" is true, "--link=false" is false, and JSON forms allow spaces in
  // paths.
  check_cases({
      {"COPY options; --link=false means false",
       "COPY --from=builder --link=false /app/dist /srv\n"
       "COPY --chown=app:app --chmod=0755 --link --exclude=*.md "
       "--exclude=tests a b ./\n"
       "COPY [\"my file\", \"/d/\"]\n",
       {copy({{"/app/dist"}, "/srv", "builder", nullopt, nullopt, false, {}}),
        copy({{"a", "b"},
              "./",
              nullopt,
              "app:app",
              "0755",
              true,
              {"*.md", "tests"}}),
        copy({{"my file"}, "/d/", nullopt, nullopt, nullopt, false, {}})}},
      {"ADD options fill the record",
       "ADD --chown=app:app a.tar /opt\n"
       "ADD --checksum=sha256:abc --keep-git-dir=true --link --chmod=644 "
       "repo.git /src\n"
       "ADD [\"a b\", \"c\", \"/d\"]\n",
       {add({{"a.tar"}, "/opt", "app:app", nullopt, false, nullopt, false}),
        add({{"repo.git"}, "/src", nullopt, "644", true, "sha256:abc", true}),
        add({{"a b", "c"}, "/d", nullopt, nullopt, false, nullopt, false})}},
  });
}

TEST(DockerfileParser, ReadsKeyValueInstructions) {
  // ENV strips quotes and joins a backslash-escaped space. A single-quoted "$" is stored as "\\$"
  // so later expansion leaves it alone, and "${PATH}" is kept for the build. The older form drops
  // the quotes but keeps inner spacing. A repeated name keeps its first position with its last
  // value: X=1 … X=3 gives X=3 before Y. ARG yields one instruction per name: "D=" holds an empty
  // string, while "B" holds no value.
  check_cases({
      {"ENV pairs are unquoted; variables stay as written, literal $ marked",
       "ENV A=\"hello world\" B='$lit' C=a\\ b PATH=\"/app/bin:${PATH}\"\n",
       {env({{"A", "hello world"},
             {"B", "\\$lit"},
             {"C", "a b"},
             {"PATH", "/app/bin:${PATH}"}})}},
      {"the older ENV form takes the rest of the line",
       "ENV MSG \"hi\"  there\nenv X=1 Y=2 X=3\n",
       {env({{"MSG", "hi  there"}}), env({{"X", "3"}, {"Y", "2"}})}},
      {"LABEL pairs, quoted keys, MAINTAINER",
       "LABEL \"com.example.vendor\"=\"ACME Inc\" version=1.0 \\\n  "
       "description=\"x\"\n"
       "MAINTAINER Jane Doe\n",
       {label({{"com.example.vendor", "ACME Inc"},
               {"version", "1.0"},
               {"description", "x"}}),
        // MAINTAINER names the author and keeps the label.
        Instruction{LabelInstruction{{{"maintainer", "Jane Doe"}}, "Jane Doe"}}}},
      {"one ARG per name",
       "ARG A=1 B \"C\"=\"x y\" D=\n",
       {arg("A", "1"), arg("B"), arg("C", "x y"), arg("D", "")}},
  });
}

TEST(DockerfileParser, ReadsPlainTextInstructions) {
  // WORKDIR is trimmed, but its quotes stay, unlike ENV. VOLUME reads a JSON array or
  // space-separated words, and a broken array is one path.
  check_cases({
      {"text arguments are trimmed and kept as written",
       "WORKDIR  /app  \nUSER app:app\nSTOPSIGNAL SIGTERM\nWORKDIR \"$HOME/my "
       "dir\"\n",
       {Instruction{WorkdirInstruction{"/app"}},
        Instruction{UserInstruction{"app:app"}},
        Instruction{StopsignalInstruction{"SIGTERM"}},
        Instruction{WorkdirInstruction{"\"$HOME/my dir\""}}}},
      {"VOLUME as JSON, as words, and a broken array as one path",
       "VOLUME [\"/data\", \"/logs\"]\nVOLUME /data /logs\nVOLUME [broken\n",
       {volume({"/data", "/logs"}), volume({"/data", "/logs"}),
        volume({"[broken"})}},
  });
}

TEST(DockerfileParser, ReadsExposeAndHealthcheck) {
  using std::chrono::seconds;
  // Each port is its own instruction, and protocols match without regard to case. "9000-9002/udp"
  // expands to three. A port holding a variable gets number 0 and keeps its text as written.
  // HEALTHCHECK durations are parsed, so "1m30s" is 90 s. A lowercase "cmd" is accepted, and text
  // with no CMD word is taken as the shell command. The fields are command, interval, timeout,
  // start period, start interval and retries.
  check_cases({
      {"one EXPOSE per port, ranges included",
       "EXPOSE 8080/udp\nEXPOSE 8080\nEXPOSE 80/TCP 443 53/UDP 9000-9002/udp "
       "1/sctp\n",
       {expose(8080, ExposeProtocol::udp), expose(8080), expose(80),
        expose(443), expose(53, ExposeProtocol::udp),
        expose(9000, ExposeProtocol::udp), expose(9001, ExposeProtocol::udp),
        expose(9002, ExposeProtocol::udp), expose(1)}},
      {"ports with variables stay as written for the build",
       "EXPOSE ${PORT} 80 $P/udp\n",
       {Instruction{ExposeInstruction{0, ExposeProtocol::tcp, "${PORT}"}},
        expose(80),
        Instruction{ExposeInstruction{0, ExposeProtocol::tcp, "$P/udp"}}}},
      {"HEALTHCHECK forms",
       "HEALTHCHECK NONE\nHEALTHCHECK CMD test -f /ready\n"
       "HEALTHCHECK --interval=5s --timeout=1m30s --start-period=0s "
       "--start-interval=500ms "
       "--retries=3 cmd [\"curl\", \"-f\", \"localhost:8080\"]\n"
       "HEALTHCHECK curl -f localhost:8080\n",
       {Instruction{HealthcheckInstruction{HealthcheckInstruction::None{}}},
        health({shell("test -f /ready"), nullopt, nullopt, nullopt, nullopt,
                nullopt}),
        health({exec({"curl", "-f", "localhost:8080"}), seconds(5), seconds(90),
                seconds(0), std::chrono::milliseconds(500), 3u}),
        health({shell("curl -f localhost:8080"), nullopt, nullopt, nullopt,
                nullopt, nullopt})}},
  });
}

TEST(DockerfileParser, KeepsOnbuildWithItsTriggerParsed) {
  // Each trigger is parsed as its own instruction, so "ONBUILD EXPOSE 80 443" yields two ONBUILD
  // instructions, one per port. A here-document trigger becomes its script.
  check_cases({
      {"each trigger instruction is wrapped",
       "ONBUILD RUN echo hi\nonbuild COPY --chown=a . /app\nONBUILD EXPOSE 80 "
       "443\n"
       "ONBUILD RUN <<EOF\nmake\nEOF\n",
       {onbuild(run("echo hi")),
        onbuild(copy({{"."}, "/app", nullopt, "a", nullopt, false, {}})),
        onbuild(expose(80)), onbuild(expose(443)), onbuild(run("make\n"))}},
  });
}

TEST(DockerfileParser, BuildsStagesAndGlobalArgs) {
  // "ARG BASE" after a FROM belongs to that stage, not to `global_args`. "${BASE}" stays
  // unexpanded as an image name, and lowercase "from" and "as" are accepted.
  const auto parsed = Dockerfile::parse(
      "# comment\n"
      "ARG BASE=node:20 TAG\n"
      "FROM ${BASE} AS builder\n"
      "ARG BASE\n"
      "FROM --platform=linux/arm64 alpine:3.19@sha256:abc\n"
      "from scratch as Final.Stage\n"
      "USER nobody\n");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
  EXPECT_EQ(parsed->global_args, (std::vector<ArgInstruction>{
                                     {"BASE", "node:20"}, {"TAG", nullopt}}));
  // A number names an earlier stage by index; others stay image names.
  const auto by_index = Dockerfile::parse("FROM a\nFROM 0\nFROM 2\n");
  ASSERT_TRUE(by_index.has_value()) << by_index.error().display();
  EXPECT_EQ(by_index->stages[1].base_image, ImageRef{ImageRef::Stage{"0"}});
  EXPECT_EQ(by_index->stages[2].base_image,
            (ImageRef{ImageRef::Registry{"2", nullopt, nullopt}}));

  // Fields are index, name, base image, platform, instructions, and the FROM line (3, 5, 6). The
  // digest after "@" goes to the third `Registry` value, stage names keep their case, and
  // "scratch" becomes `Scratch`.
  const std::vector<Stage> expected = {
      {0,
       "builder",
       ImageRef{ImageRef::Registry{"${BASE}", nullopt, nullopt}},
       nullopt,
       {arg("BASE")},
       3},
      {1,
       nullopt,
       ImageRef{ImageRef::Registry{"alpine:3.19", nullopt, "sha256:abc"}},
       "linux/arm64",
       {},
       5},
      {2,
       "Final.Stage",
       ImageRef{ImageRef::Scratch{}},
       nullopt,
       {Instruction{UserInstruction{"nobody"}}},
       6},
  };
  EXPECT_EQ(parsed->stages, expected);

}

// The lines as written are for a build's image history; validate reads
// without them, so a huge file costs less.
TEST(DockerfileParser, KeepsEachLineAsWrittenUnlessToldNot) {
  // FROM is not a stage instruction, so two remain. Equal parses with and without line text show
  // that `original` takes no part in equality, while `line` is kept either way.
  const std::string text = "FROM a\nRUN --network=none echo hi\nLABEL a=1\n";
  const auto kept = Dockerfile::parse(text);
  const auto dropped = Dockerfile::parse(text, Dockerfile::LineText::dropped);
  ASSERT_TRUE(kept.has_value() && dropped.has_value());
  EXPECT_EQ(*kept, *dropped);
  const auto& with = kept->stages[0].instructions;
  const auto& without = dropped->stages[0].instructions;
  ASSERT_EQ(with.size(), 2u);
  EXPECT_EQ(with[0].original, "RUN --network=none echo hi");
  EXPECT_EQ(with[1].original, "LABEL a=1");
  EXPECT_EQ(without[0].original, "");
  EXPECT_EQ(without[1].original, "");
  EXPECT_EQ(without[1].line, 3u);
}

TEST(DockerfileParser, RejectsBadInstructionsWithClearErrors) {
  struct ErrorCase {
    std::string text;
    std::string display;
  };
  const std::string copy_error =
      "Dockerfile:2: Invalid instruction 'COPY': COPY requires at least one source and a "
      "destination";
  const ErrorCase cases[] = {
      {"FROM a\nCOPY\n", copy_error},
      {"FROM a\nCOPY onlyone\n", copy_error},
      {"FROM a\nADD x\n",
       "Dockerfile:2: Invalid instruction 'ADD': ADD requires at least one source and a "
       "destination"},
      {"FROM a\nSHELL /bin/bash\n",
       "Dockerfile:2: Invalid instruction 'SHELL': SHELL requires a JSON array"},
      {"FROM a\nEXPOSE 99999\n",
       "Dockerfile:2: Invalid instruction 'EXPOSE': Invalid port number: 99999"},
      {"FROM a\nEXPOSE 80/tcp abc/udp\n",
       "Dockerfile:2: Invalid instruction 'EXPOSE': Invalid port number: abc"},
      {"FROM a\nEXPOSE 90-80\n",
       "Dockerfile:2: Invalid instruction 'EXPOSE': Invalid port range: 90-80"},
      {"FROM a\nCOPY --parents a b\n",
       "Dockerfile:2: Invalid instruction 'COPY': Unknown option: --parents"},
      {"FROM a\nADD --exclude=x a b\n",
       "Dockerfile:2: Invalid instruction 'ADD': Unknown option: --exclude"},
      {"FROM a\nWORKDIR --x /a\n",
       "Dockerfile:2: Invalid instruction 'WORKDIR': Unknown option: --x"},
      {"FROM --platform linux/arm64 a\n",
       "Dockerfile:1: Invalid instruction 'FROM': Missing value for option --platform"},
      {"FROM a\nRUN --mount=type=volume,target=/x true\n",
       "Dockerfile:2: Invalid instruction 'RUN': Invalid value for option --mount: "
       "'type=volume,target=/x' "
       "(unsupported mount type 'volume')"},
      {"FROM a\nRUN --network=bridge true\n",
       "Dockerfile:2: Invalid instruction 'RUN': Invalid value for option --network: "
       "'bridge' (expected "
       "default, none or host)"},
      {"FROM a\nHEALTHCHECK --interval=5x CMD true\n",
       "Dockerfile:2: Invalid instruction 'HEALTHCHECK': Invalid value for option "
       "--interval: '5x' "
       "(expected a duration such as 30s)"},
      {"FROM a\nHEALTHCHECK --timeout=10us CMD true\n",
       "Dockerfile:2: Invalid instruction 'HEALTHCHECK': Invalid value for option --timeout: "
       "'10us' (must "
       "be 0 or at least 1ms)"},
      {"FROM a\nHEALTHCHECK --retries=-1 CMD true\n",
       "Dockerfile:2: Invalid instruction 'HEALTHCHECK': Invalid value for option --retries: "
       "'-1' "
       "(expected a whole number)"},
      {"FROM a\nHEALTHCHECK --interval=5s NONE\n",
       "Dockerfile:2: Invalid instruction 'HEALTHCHECK': HEALTHCHECK NONE takes no options"},
      {"FROM a\nHEALTHCHECK CMD\n",
       "Dockerfile:2: Invalid instruction 'HEALTHCHECK': Missing command after HEALTHCHECK "
       "CMD"},
      {"FROM a\nONBUILD ONBUILD RUN x\n",
       "Dockerfile:2: Invalid instruction 'ONBUILD': Chaining ONBUILD via `ONBUILD ONBUILD` "
       "isn't allowed"},
      {"FROM a\nONBUILD FROM b\n",
       "Dockerfile:2: Invalid instruction 'ONBUILD': FROM isn't allowed as an ONBUILD "
       "trigger"},
      {"FROM a\nONBUILD\n",
       "Dockerfile:2: Invalid instruction 'ONBUILD': ONBUILD requires at least one argument"},
      {"FROM a\nONBUILD COPY x\n", copy_error},
      {"FROM a b\n",
       "Dockerfile:1: Invalid instruction 'FROM': FROM requires either one or three "
       "arguments"},
      {"FROM\n",
       "Dockerfile:1: Invalid instruction 'FROM': FROM requires either one or three "
       "arguments"},
      {"FROM a AS 1st\n",
       "Dockerfile:1: Invalid instruction 'FROM': Invalid name for build stage: '1st', name "
       "can't start "
       "with a number or contain symbols"},
      {"ARG =x\n", "Dockerfile:1: Invalid instruction 'ARG': ARG names can not be blank"},
      {"FROM a\nENV\n",
       "Dockerfile:2: Invalid instruction 'ENV': ENV requires at least one argument"},
      {"FROM a\nSHELL []\n",
       "Dockerfile:2: Invalid instruction 'SHELL': SHELL requires at least one argument"},
      {"FROM a\nLABEL =x\n",
       "Dockerfile:2: Invalid instruction 'LABEL': LABEL names can not be blank"},
      {"FROM a\nRUN\n",
       "Dockerfile:2: RUN requires at least one argument"},
      {"FROM a\nRUN [] \n",
       "Dockerfile:2: RUN requires at least one argument"},
      // Misspelt or unknown keywords are errors, before FROM too.
      {"FROM a\nRUN echo setup\nUSR nobody\nCMD [\"id\"]\n",
       "Dockerfile:3: unknown instruction: USR"},
      {"FROMM a AS builder\nRUN x\nFROM a\n",
       "Dockerfile:1: unknown instruction: FROMM"},
      {"FROM a\nONBUILD NOPE x\n",
       "Dockerfile:2: unknown instruction: NOPE"},
      {"FROM a\nB\x1b[2Jad x\n",
       "Dockerfile:2: unknown instruction: B\\u{1b}[2JAD"},
      // Only ARG may come before the first FROM, and a file needs a stage.
      {"ARG A\nRUN x\nFROM a\n",
       "Dockerfile:2: RUN before the first FROM: only ARG "
       "may come before FROM"},
      {"", "Dockerfile:1: no build stage: the Dockerfile "
           "needs a FROM instruction"},
      {"\n\n# only comments\nARG A\n",
       "Dockerfile:4: no build stage: the Dockerfile "
       "needs a FROM instruction"},
      // What BuildKit refuses too.
      {"FROM a AS build\nFROM b AS Build\n",
       "Dockerfile:2: duplicate stage name 'Build'"},
      {"FROM a\nWORKDIR \n",
       "Dockerfile:2: WORKDIR requires exactly one "
       "argument"},
      {"FROM a\nUSER\n",
       "Dockerfile:2: USER requires exactly one argument"},
      {"FROM a:\n",
       "Dockerfile:1: invalid reference format: empty tag "
       "in 'a:'"},
      {"FROM reg:5000/a:@sha256:abc\n",
       "Dockerfile:1: invalid reference format: empty tag "
       "in 'reg:5000/a:@sha256:abc'"},
      {"FROM a\nCMD [\"echo\", [\"x\"]]\n",
       "Dockerfile:2: when using JSON array syntax, arrays "
       "can only contain strings"},
      // Syntax errors carry their line.
      {"FROM a\n\nENV A\n",
       "Dockerfile:3: ENV must have two arguments"},
      {"FROM a\nLABEL a=1 b\n",
       "Dockerfile:2: Syntax error - can't find = in "
       "\"b\". Must be of "
       "the form: name=value"},
      {"FROM a\nLABEL a=\"x\n",
       "Dockerfile:2: unexpected end of statement while "
       "looking for "
       "matching double-quote"},
      {"FROM a\nRUN x\nCMD [\"a\", 1]\n",
       "Dockerfile:3: when using JSON array syntax, arrays "
       "can only "
       "contain strings"},
      {"FROM a\nRUN x\nRUN <<EOF\n",
       "Dockerfile:3: unterminated heredoc: no line "
       "\"EOF\" found"},
      // Before the first FROM only the syntax layer can object.
      {"RUN <<EOF\n",
       "Dockerfile:1: unterminated heredoc: no line "
       "\"EOF\" found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = Dockerfile::parse(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().display(), c.display);
  }
}

TEST(DockerfileParser, HandlesHostileInput) {
  // Many stages, in linear time.
  std::string many;
  for (int i = 0; i < 100000; ++i) {
    many += "FROM a\nRUN x\n";
  }
  auto parsed = Dockerfile::parse(many);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->stages.size(), 100000u);
  EXPECT_EQ(parsed->stages.back().index, 99999u);

  // A huge ENV list: repeated names are found without comparing every pair.
  std::string vars = "FROM a\nENV";
  // i % 50,000 gives 50,000 distinct names, each set twice. K0 keeps its first position but takes
  // the value 50000 from i = 50,000.
  for (int i = 0; i < 100000; ++i) {
    vars += " K" + std::to_string(i % 50000) + "=" + std::to_string(i);
  }
  parsed = Dockerfile::parse(vars + "\n");
  ASSERT_TRUE(parsed.has_value());
  const auto* env =
      parsed->stages.front().instructions.front().get_if<EnvInstruction>();
  ASSERT_NE(env, nullptr);
  const auto& env_vars = env->vars;
  ASSERT_EQ(env_vars.size(), 50000u);
  EXPECT_EQ(env_vars.entries().front(), (StringMap::Entry{"K0", "50000"}));

  // A long ONBUILD chain is refused at the second link, without recursion.
  std::string chain = "FROM a\n";
  for (int i = 0; i < 100000; ++i) {
    chain += "ONBUILD ";
  }
  parsed = Dockerfile::parse(chain + "RUN x\n");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_TRUE(parsed.error().is<InvalidInstruction>());

  // Port ranges cannot make a small file allocate without bound.
  parsed = Dockerfile::parse("FROM a\nEXPOSE 1-65535/tcp 1-65535/udp\n");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->stages.front().instructions.size(), 2u * 65535u);
  parsed = Dockerfile::parse(
      "FROM a\nEXPOSE 1-65535 1-65535\nFROM b\nEXPOSE 1-65535\n");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().display(),
            "Dockerfile:4: Invalid instruction 'EXPOSE': Port ranges expose too "
            "many ports: "
            "1-65535");

  // Junk: control characters, NUL bytes, stray quotes and brackets.
  using namespace std::string_literals;
  // The "s" literal keeps embedded NULs. The first line's keyword ends at the space, so only its
  // first two bytes are reported.
  const std::string junk =
      "\x01\x02 \x7f\nFROM \0\0\n\"'[{\\\n]]]\nRUN [\"\\u0000\"]\n"s;
  parsed = Dockerfile::parse(junk);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().display(),
            "Dockerfile:1: unknown instruction: "
            "\\u{1}\\u{2}");
  // The JSON escape in the exec form decodes to a one-byte NUL argument.
  parsed = Dockerfile::parse("FROM \0\0\nRUN [\"\\u0000\"]\n"s);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
  EXPECT_EQ(parsed->stages.front().instructions.back(),
            run(exec({std::string(1, '\0')})));
}

// Build errors name the line an instruction starts on: continuations,
// here-documents, comments and ONBUILD count as the file has them, and a
// line that makes several instructions gives each its number.
TEST(DockerfileParser, InstructionsKeepTheLineTheyStartOn) {
  const auto parsed = Dockerfile::parse(
      "ARG V=1\nFROM a\n# note\nRUN echo \\\n  one\nRUN <<EOF\nx\nEOF\n\n"
      "EXPOSE 80-81\nONBUILD RUN y\nFROM b\nCOPY . /\n");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
  std::vector<std::size_t> lines;
  for (const auto& stage : parsed->stages) {
    for (const auto& instruction : stage.instructions) {
      lines.push_back(instruction.line);
    }
  }
  EXPECT_EQ(lines, (std::vector<std::size_t>{4, 6, 10, 10, 11, 13}));
}

}  // namespace
}  // namespace orvane_builder::dockerfile
