/*
 * Tests read_kimage, which parses KImagefile YAML text into a KImage or returns a single error
 * string. The first test pins the exact message for every rejected input. Each message carries the
 * key path, such as steps[0].cache[0], and the line and column. The other tests check defaults,
 * how scalars, nulls and empty values are read, the accepted shapes of steps, expose and build,
 * and how repeated keys resolve. read_ok records a failure and returns a default KImage, so each
 * test goes on to its own checks.
 */
#include "builder/kimage/schema.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvane_builder::kimage {
namespace {

KImage read_ok(const std::string& text) {
  auto image = read_kimage(text);
  EXPECT_TRUE(image.has_value()) << image.error();
  return image.value_or(KImage{});
}

TEST(KImageReader, RejectsWithExactMessages) {
  // name labels the case in SCOPED_TRACE. message is compared whole, with no prefix added, unlike
  // the converter's errors.
  struct Case {
    const char* name;
    const char* yaml;
    const char* message;
  };
  // Messages read as key path, colon, reason, then "at line L column C", with 1-based positions. A
  // top-level problem has no path. In "expose: 65536", column 9 is where 65536 starts. Untagged
  // enums report only their name, so a quoted, negative or too large port all give the same text.
  // steps beside runtime, wasm or stages is rejected at the steps value.
  const Case cases[] = {
      {"empty text", "", "EOF while parsing a value"},
      {"only a comment", "# nothing\n", "EOF while parsing a value"},
      {"two documents", "base: a\n---\nbase: b\n",
       "deserializing from YAML containing more than one document is not "
       "supported"},
      {"unknown top-level key", "base: a\nentrypont: x\n",
       "unknown field `entrypont`, expected one of `version`, `runtime`, "
       "`base`, `build`, `steps`, `platform`, `stages`, `wasm`, `env`, "
       "`workdir`, `expose`, `cmd`, `entrypoint`, `user`, `labels`, "
       "`volumes`, `healthcheck`, `stopsignal`, `args` at line 2 column 1"},
      {"misspelt key in the build mapping",
       "build:\n  context: ./app\n  fle: Dockerfile.base\n",
       "build: unknown field `fle`, expected one of `workdir`, `file`, `args` "
       "at line 3 column 3"},
      {"steps in runtime mode", "runtime: node20\nsteps:\n  - run: x\n",
       "steps: steps are not run in runtime mode; use `base` with `steps`, or "
       "`stages` at line 3 column 3"},
      {"top-level steps beside stages",
       "stages:\n  a:\n    base: x\nsteps: [{run: y}]\n",
       "steps: top-level steps are not run when `stages` is given; put them in "
       "a stage at line 4 column 8"},
      {"steps in wasm mode", "wasm: {}\nsteps: [{run: y}]\n",
       "steps: steps are not run in wasm mode at line 2 column 8"},
      {"unknown step key", "base: a\nsteps:\n  - rn: x\n",
       "steps[0]: unknown field `rn`, expected one of `run`, `copy`, `add`, "
       "`env`, `workdir`, `user`, `to`, `from`, `owner`, `chmod`, `cache` at "
       "line 3 column 5"},
      {"unknown stage key", "stages:\n  b:\n    bse: x\n",
       "stages.b: unknown field `bse`, expected one of `base`, `build`, "
       "`platform`, `args`, `env`, `workdir`, `steps`, `labels`, `expose`, "
       "`user`, `entrypoint`, `cmd`, `volumes`, `healthcheck`, `stopsignal` "
       "at line 3 column 5"},
      {"unknown cache key",
       "base: a\nsteps:\n- run: x\n  cache: [{target: /c, size: 1}]\n",
       "steps[0].cache[0]: unknown field `size`, expected one of `target`, "
       "`id`, `sharing`, `readonly` at line 4 column 24"},
      {"unknown healthcheck key", "base: a\nhealthcheck: {cmd: x, every: 1s}\n",
       "healthcheck: unknown field `every`, expected one of `cmd`, "
       "`interval`, `timeout`, `start_period`, `retries` at line 2 "
       "column 23"},
      {"unknown wasm key", "wasm:\n  opt: true\n",
       "wasm: unknown field `opt`, expected one of `target`, `optimize`, "
       "`language`, `wit`, `output` at line 2 column 3"},
      {"duplicate key", "base: a\nbase: b\n",
       "duplicate field `base` at line 2 column 1"},
      {"duplicate step key", "base: a\nsteps:\n- run: a\n  run: b\n",
       "steps[0]: duplicate field `run` at line 4 column 3"},
      {"missing cache target",
       "base: a\nsteps:\n- run: x\n  cache:\n  - id: c\n",
       "steps[0].cache[0]: missing field `target` at line 5 column 5"},
      {"missing healthcheck cmd", "base: a\nhealthcheck:\n  retries: 3\n",
       "healthcheck: missing field `cmd` at line 3 column 3"},
      {"run as a mapping", "base: a\nsteps:\n- run: {a: b}\n",
       "steps[0].run: data did not match any variant of untagged enum KCommand "
       "at line 3 column 8"},
      {"run as a number", "base: a\nsteps:\n- run: 123\n",
       "steps[0].run: data did not match any variant of untagged enum KCommand "
       "at line 3 column 8"},
      {"run as a boolean", "base: a\nsteps:\n- run: true\n",
       "steps[0].run: data did not match any variant of untagged enum KCommand "
       "at line 3 column 8"},
      {"exec with a number", "base: a\ncmd: [sleep, 5]\n",
       "cmd: data did not match any variant of untagged enum KCommand at line "
       "2 "
       "column 6"},
      {"copy as a float", "base: a\nsteps:\n- copy: 1.5\n  to: /x\n",
       "steps[0].copy: data did not match any variant of untagged enum "
       "KCopySources at line 3 column 9"},
      {"quoted expose", "base: a\nexpose: \"8080\"\n",
       "expose: data did not match any variant of untagged enum KExpose at "
       "line 2 column 9"},
      {"expose above 65535", "base: a\nexpose: 65536\n",
       "expose: data did not match any variant of untagged enum KExpose at "
       "line 2 column 9"},
      {"negative expose", "base: a\nexpose: -1\n",
       "expose: data did not match any variant of untagged enum KExpose at "
       "line 2 column 9"},
      {"bad port in a list", "base: a\nexpose: [80, 70000]\n",
       "expose: data did not match any variant of untagged enum KExpose at "
       "line 2 column 9"},
      {"build as a sequence", "build: [a, b]\n",
       "build: data did not match any variant of untagged enum KBuildContext "
       "at "
       "line 1 column 8"},
      // A mapping can only be the full form: its own error is reported.
      {"build with workdir and context", "build:\n  workdir: a\n  context: b\n",
       "build: duplicate field `context` at line 3 column 3"},
      {"build args with a number", "build:\n  args: {V: 1}\n",
       "build.args.V: invalid type: integer `1`, expected a string at line 2 "
       "column 13"},
      {"healthcheck cmd empty", "base: a\nhealthcheck:\n  cmd:\n",
       "healthcheck.cmd: data did not match any variant of untagged enum "
       "KCommand at line 3 column 3"},
      {"steps null", "base: a\nsteps: ~\n",
       "steps: invalid type: null, expected a sequence at line 2 column 8"},
      {"env null", "base: a\nenv: null\n",
       "env: invalid type: null, expected a map at line 2 column 6"},
      {"volumes as text", "base: a\nvolumes: /data\n",
       "volumes: invalid type: string \"/data\", expected a sequence at line 2 "
       "column 10"},
      {"base as a list", "base: [a]\n",
       "base: invalid type: sequence, expected a string at line 1 column 7"},
      {"retries out of range",
       "base: a\nhealthcheck: {cmd: x, retries: 4294967296}\n",
       "healthcheck.retries: invalid value: integer `4294967296`, expected an "
       "unsigned 32-bit integer at line 2 column 32"},
      {"negative retries", "base: a\nhealthcheck: {cmd: x, retries: -1}\n",
       "healthcheck.retries: invalid value: integer `-1`, expected an unsigned "
       "32-bit integer at line 2 column 32"},
      {"quoted retries", "base: a\nhealthcheck: {cmd: x, retries: \"3\"}\n",
       "healthcheck.retries: invalid type: string \"3\", expected an unsigned "
       "32-bit integer at line 2 column 32"},
      {"readonly not a boolean",
       "base: a\nsteps:\n- run: x\n  cache: [{target: /c, readonly: yes}]\n",
       "steps[0].cache[0].readonly: invalid type: string \"yes\", expected a "
       "boolean at line 4 column 34"},
      {"quoted boolean", "wasm: {optimize: \"true\"}\n",
       "wasm.optimize: invalid type: string \"true\", expected a boolean at "
       "line "
       "1 column 18"},
      {"null boolean", "wasm: {optimize: ~}\n",
       "wasm.optimize: invalid type: null, expected a boolean at line 1 column "
       "18"},
      {"top level not a mapping", "hello\n",
       "invalid type: string \"hello\", expected struct KImage at line 1 "
       "column "
       "1"},
      {"step not a mapping", "base: a\nsteps: [run]\n",
       "steps[0]: invalid type: string \"run\", expected struct KStep at line "
       "2 "
       "column 9"},
      {"syntax error", "base: [a\n",
       "end of sequence flow not found at line 2 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto image = read_kimage(c.yaml);
    ASSERT_FALSE(image.has_value());
    // The whole message is compared, so any change to the wording, the list of expected fields or
    // the position fails the case.
    EXPECT_EQ(image.error(), c.message);
  }
}

TEST(KImageReader, SingleBaseKeyGivesDefaults) {
  const KImage image = read_ok("base: alpine\n");
  KImage expected;
  expected.base = "alpine";
  // Every key other than base keeps its default, so the result equals a default KImage with only
  // base set.
  EXPECT_EQ(image, expected);
}

TEST(KImageReader, TextKeysTakeScalarsAsWritten) {
  const KImage image = read_ok(
      "version: 1\nbase: debian:12\nuser: 1000\nworkdir: 'true'\nstopsignal: "
      "1.50\nplatform: \"linux/amd64\"\n");
  EXPECT_EQ(image.version, "1");
  EXPECT_EQ(image.user, "1000");
  EXPECT_EQ(image.workdir, "true");
  EXPECT_EQ(image.stopsignal, "1.50");
  EXPECT_EQ(image.platform, "linux/amd64");
  // version is the same text whether it is quoted or not.
  EXPECT_EQ(read_ok("version: \"1\"\nbase: a\n").version, "1");
}

TEST(KImageReader, NullAndEmptyValues) {
  // Absent-default keys: both mean absent.
  const KImage absent =
      read_ok("base: ~\nruntime:\nworkdir: null\nexpose:\ncmd: ~\n");
  EXPECT_EQ(absent, KImage{});
  // List and map keys: empty is empty (null is an error, see above).
  const KImage empty =
      read_ok("base: a\nsteps:\nenv:\nvolumes:\nlabels:\nargs:\n");
  EXPECT_TRUE(empty.steps.empty());
  EXPECT_TRUE(empty.env.empty());
  // Map values and list elements are texts as written.
  const KImage values =
      read_ok("base: a\nargs:\n  A:\n  B: ~\n  C: 2\nvolumes: [~, x]\n");
  // Inside args, an empty value becomes "", ~ stays the two-character text "~", and 2 becomes "2".
  // In a list, ~ also stays "~".
  EXPECT_EQ(values.args, (StringMap{{"A", ""}, {"B", "~"}, {"C", "2"}}));
  EXPECT_EQ(values.volumes, (std::vector<std::string>{"~", "x"}));
  // A key spelt "null" after an empty value does not make that value null.
  const auto keyed = read_kimage("base: a\nsteps:\nnull: x\n");
  ASSERT_FALSE(keyed.has_value());
  // Only the first 21 characters are compared. The rest of the message lists the expected fields
  // and the position.
  EXPECT_EQ(keyed.error().substr(0, 21), "unknown field `null`,");
}

TEST(KImageReader, StepForms) {
  const KImage image = read_ok(R"(base: a
steps:
  - run: npm ci
  - run: ["npm", "ci"]
  - copy: src
    to: /app
  - copy: [a, "b"]
    to: /app
    from: builder
  - env: {}
  - env: {A: 1}
  - run: make
    cache:
      - target: /root/.cache
        id: c
        sharing: Shared
        readonly: true
  - workdir:
  - user: 0
)");
  // Nine entries are expected, because the step with an empty workdir is still a step, just with
  // every field unset.
  ASSERT_EQ(image.steps.size(), 9u);
  EXPECT_EQ(image.steps[0].run, (KCommand{KCommand::Shell{"npm ci"}}));
  EXPECT_EQ(image.steps[1].run, (KCommand{KCommand::Exec{{"npm", "ci"}}}));
  EXPECT_EQ(image.steps[2].copy, (KCopySources{KCopySources::Single{"src"}}));
  EXPECT_EQ(image.steps[3].copy,
            (KCopySources{KCopySources::Multiple{{"a", "b"}}}));
  EXPECT_EQ(image.steps[3].from, "builder");
  // env: {} gives a present, empty map rather than an absent env.
  EXPECT_EQ(image.steps[4].env, StringMap{});
  EXPECT_EQ(image.steps[5].env, (StringMap{{"A", "1"}}));
  EXPECT_EQ(image.steps[6].cache,
            (std::vector<KCacheMount>{{"/root/.cache", "c", "Shared", true}}));
  EXPECT_EQ(image.steps[7], KStep{});  // an empty workdir is absent
  // user: 0 is read as the text "0".
  EXPECT_EQ(image.steps[8].user, "0");
}

TEST(KImageReader, ExposeForms) {
  EXPECT_EQ(read_ok("base: a\nexpose: 8080\n").expose,
            (KExpose{KExpose::Single{8080}}));
  // In a list, a bare number becomes Number, while any string becomes WithProtocol, even "53" with
  // no protocol. The converter rejects such a spec later.
  EXPECT_EQ(
      read_ok("base: a\nexpose: [80, 443/tcp, \"53\"]\n").expose,
      (KExpose{KExpose::Multiple{{KPortSpec{KPortSpec::Number{80}},
                                  KPortSpec{KPortSpec::WithProtocol{"443/tcp"}},
                                  KPortSpec{KPortSpec::WithProtocol{"53"}}}}}));
  // 0x1F90 is read as the integer 8080, so hexadecimal YAML integers are accepted.
  EXPECT_EQ(read_ok("base: a\nexpose: 0x1F90\n").expose,
            (KExpose{KExpose::Single{8080}}));
}

TEST(KImageReader, BuildContextForms) {
  EXPECT_EQ(read_ok("build: ./app\n").build,
            (KBuildContext{KBuildContext::Path{"./app"}}));
  const KBuildContext full{
      KBuildContext::Full{"./app", "Dockerfile.base", {{"VERSION", "1"}}}};
  EXPECT_EQ(read_ok("build:\n  context: ./app\n  file: Dockerfile.base\n  "
                    "args: {VERSION: \"1\"}\n")
                .build,
            full);
  // build: {} is the full mapping form with every field defaulted, not an error.
  EXPECT_EQ(read_ok("build: {}\n").build,
            (KBuildContext{KBuildContext::Full{}}));
}

TEST(KImageReader, StagesKeepFileOrderAndLastDefinition) {
  const KImage image = read_ok(R"(stages:
  zeta:
    base: a
  alpha:
    base: b
  zeta:
    base: c
    user: app
)");
  // A repeated stage keeps the place of its first appearance but the body of its last. zeta stays
  // first with base c and user app, and alpha is second.
  ASSERT_TRUE(image.stages.has_value());
  ASSERT_EQ(image.stages->size(), 2u);
  EXPECT_EQ((*image.stages)[0].first, "zeta");
  EXPECT_EQ((*image.stages)[0].second.base, "c");
  EXPECT_EQ((*image.stages)[0].second.user, "app");
  EXPECT_EQ((*image.stages)[1].first, "alpha");
  // stages: {} gives a present, empty list, while stages: with no value leaves stages unset.
  EXPECT_EQ(read_ok("stages: {}\n").stages, KStages{});
  EXPECT_EQ(read_ok("stages:\n").stages, std::nullopt);
}

TEST(KImageReader, MapKeysRepeatedKeepLastValue) {
  // A written twice ends as 3 and B stays 2. Inside env a repeat is not the duplicate-field error
  // that top-level keys raise.
  EXPECT_EQ(read_ok("base: a\nenv:\n  A: 1\n  B: 2\n  A: 3\n").env,
            (StringMap{{"A", "3"}, {"B", "2"}}));
}

TEST(KImageReader, WasmDefaults) {
  const KImage image = read_ok("wasm:\n  language: rust\n");
  ASSERT_TRUE(image.wasm.has_value());
  // Only language is given, so target falls back to preview2 and optimize to false.
  EXPECT_EQ(image.wasm->target, "preview2");
  EXPECT_FALSE(image.wasm->optimize);
  EXPECT_EQ(image.wasm->language, "rust");
}

}  // namespace
}  // namespace orvane_builder::kimage
