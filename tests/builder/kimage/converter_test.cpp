/*
 * Tests conversion of a parsed KImage into a dockerfile::Dockerfile, through kimage_to_dockerfile
 * and the part converters convert_step, convert_expose and convert_healthcheck. The helpers parse
 * and convert go from YAML text to KImage to Dockerfile. On a failure they record it but still
 * return an empty value, so the test can go on. The tests pin instruction order, stage naming and
 * references, port and duration parsing, and which conversion error wins when several are present.
 */
#include "builder/kimage/converter.hpp"

#include <gtest/gtest.h>

#include "builder/kimage/validate.hpp"

namespace orvane_builder::kimage {
namespace {

namespace df = dockerfile;
using namespace std::chrono_literals;

// Records a non-fatal failure on a parse error and falls back to a default KImage, so the caller's
// own checks then fail with clearer context.
KImage parse(const char* yaml) {
  auto image = parse_kimagefile(yaml);
  EXPECT_TRUE(image.has_value()) << image.error().display();
  return image.value_or(KImage{});
}

df::Dockerfile convert(const char* yaml) {
  auto dockerfile = kimage_to_dockerfile(parse(yaml));
  EXPECT_TRUE(dockerfile.has_value()) << dockerfile.error().display();
  return dockerfile.value_or(df::Dockerfile{});
}

// Reduces a stage to its instruction keywords, so the order can be compared without building every
// instruction.
std::vector<std::string_view> keywords(const df::Stage& stage) {
  std::vector<std::string_view> out;
  for (const auto& instruction : stage.instructions) {
    out.push_back(instruction.keyword());
  }
  return out;
}

TEST(KImageConversion, SingleStageOrderOfInstructions) {
  const auto dockerfile = convert(R"(base: node:20
platform: linux/arm64
args: {B: "2", A: ""}
env: {NODE_ENV: production}
workdir: /app
steps:
  - copy: package.json
    to: ./
  - run: npm ci
labels: {a: b}
expose: [3000, 9229/udp]
user: node
volumes: [/data]
healthcheck: {cmd: [curl, -f, localhost], interval: 30s, retries: 3}
stopsignal: SIGTERM
entrypoint: [node]
cmd: server.js
)");
  // Top-level args become global ARGs ordered by name rather than by file order: B is written
  // first, yet A comes first. A's empty value becomes no default (nullopt).
  EXPECT_EQ(dockerfile.global_args,
            (std::vector<df::ArgInstruction>{{"A", std::nullopt}, {"B", "2"}}));
  ASSERT_EQ(dockerfile.stages.size(), 1u);
  const auto& stage = dockerfile.stages[0];
  EXPECT_EQ(stage.index, 0u);
  EXPECT_EQ(stage.name, std::nullopt);
  EXPECT_EQ(stage.base_image.to_string(), "node:20");
  EXPECT_EQ(stage.platform, "linux/arm64");
  // The order is fixed whatever the YAML key order: env, workdir, the steps, then labels, expose,
  // user, volumes, healthcheck, stopsignal, entrypoint and cmd. Each exposed port is its own
  // EXPOSE, so two ports give two entries. platform goes on the stage, not into an instruction.
  EXPECT_EQ(
      keywords(stage),
      (std::vector<std::string_view>{
          "ENV", "WORKDIR", "COPY", "RUN", "LABEL", "EXPOSE", "EXPOSE", "USER",
          "VOLUME", "HEALTHCHECK", "STOPSIGNAL", "ENTRYPOINT", "CMD"}));
  // The copy step sets only its sources and destination. Every other field keeps its empty or
  // false default.
  EXPECT_EQ(stage.instructions[2],
            (df::Instruction{df::CopyInstruction{
                {"package.json"}, "./", {}, {}, {}, false, {}}}));
  // Index 6 is the second EXPOSE, and 9229/udp keeps the udp protocol.
  EXPECT_EQ(
      stage.instructions[6],
      (df::Instruction{df::ExposeInstruction{9229, df::ExposeProtocol::udp}}));
  df::HealthcheckInstruction::Check check;
  // The healthcheck cmd was written as a list, so it becomes exec form. The cmd string at index 12
  // becomes shell form.
  check.command = df::ShellOrExec::exec({"curl", "-f", "localhost"});
  check.interval = 30s;
  check.retries = 3;
  EXPECT_EQ(stage.instructions[9],
            (df::Instruction{df::HealthcheckInstruction{check}}));
  EXPECT_EQ(stage.instructions[12], (df::Instruction{df::CmdInstruction{
                                        df::ShellOrExec::shell("server.js")}}));
}

TEST(KImageConversion, StagesNameEachOtherAndTakeTheTopLevelKeysLast) {
  const auto dockerfile = convert(R"(args: {V: "1"}
env: {TOP: "1"}
cmd: ["/app"]
stages:
  builder:
    base: debian:12
    args: {X: ""}
    steps:
      - run: make
        cache:
          - {target: /root/.cache, id: c, sharing: private}
          - {target: /tmp/c, sharing: Private, readonly: true}
  runtime:
    base: builder
    steps:
      - copy: [out, extra]
        to: /app
        from: builder
        owner: app
      - add: x.tar
        to: /
        from: builder
  tools:
    base: runtime
)");
  // Stages keep their file order: builder, runtime, tools.
  ASSERT_EQ(dockerfile.stages.size(), 3u);
  const auto& builder = dockerfile.stages[0];
  EXPECT_EQ(builder.name, "builder");
  // debian:12 becomes a Registry reference that holds debian and 12 as separate fields.
  EXPECT_EQ(
      builder.base_image,
      (df::ImageRef{df::ImageRef::Registry{"debian", "12", std::nullopt}}));
  // Only the stage's own ARG and the RUN appear. The top-level env and cmd are not added to
  // builder; they go to the last stage, as the tools check below shows.
  ASSERT_EQ(builder.instructions.size(), 2u);
  EXPECT_EQ(builder.instructions[0],
            (df::Instruction{df::ArgInstruction{"X", std::nullopt}}));
  df::RunInstruction run{
      df::ShellOrExec::shell("make"), {}, std::nullopt, std::nullopt};
  // Lowercase private maps to private_, while Private is expected to give locked. The second mount
  // has no id, so its id stays nullopt and readonly carries through as true.
  run.mounts = {{df::RunMount::Cache{"/root/.cache", "c",
                                     df::CacheSharing::private_, false}},
                {df::RunMount::Cache{"/tmp/c", std::nullopt,
                                     df::CacheSharing::locked, true}}};
  EXPECT_EQ(builder.instructions[1], (df::Instruction{run}));

  const auto& runtime = dockerfile.stages[1];
  EXPECT_EQ(runtime.index, 1u);
  // base: builder names a stage in the same file, so it becomes a Stage reference instead of a
  // registry image.
  EXPECT_EQ(runtime.base_image, (df::ImageRef{df::ImageRef::Stage{"builder"}}));
  EXPECT_EQ(runtime.instructions[0],
            (df::Instruction{df::CopyInstruction{{"out", "extra"},
                                                 "/app",
                                                 "builder",
                                                 "app",
                                                 std::nullopt,
                                                 false,
                                                 {}}}));
  EXPECT_EQ(runtime.instructions[1],
            (df::Instruction{df::AddInstruction{{"x.tar"},
                                                "/",
                                                std::nullopt,
                                                std::nullopt,
                                                false,
                                                std::nullopt,
                                                false}}));
  const auto& tools = dockerfile.stages[2];
  // tools has no steps of its own, so it holds only the top-level env and cmd, appended after its
  // instructions.
  EXPECT_EQ(keywords(tools), (std::vector<std::string_view>{"ENV", "CMD"}));
  // Stage args stay inside their stage as ARG instructions. Only top-level args become global.
  EXPECT_EQ(dockerfile.global_args,
            (std::vector<df::ArgInstruction>{{"V", "1"}}));
}

TEST(KImageConversion, BaseNamingALaterStageIsAStageReference) {
  const auto dockerfile =
      convert("stages:\n  a:\n    base: b\n  b:\n    base: alpine\n");
  // A stage defined later in the file still counts: a with base b refers to stage b, not to an
  // image named b.
  EXPECT_EQ(dockerfile.stages[0].base_image,
            (df::ImageRef{df::ImageRef::Stage{"b"}}));
  // An empty stages map gives no stages at all, yet the global args are kept.
  EXPECT_EQ(convert("args: {A: x}\nstages: {}\n"),
            (df::Dockerfile{{{"A", "x"}}, {}}));
}

TEST(KImageConversion, StepsAndEmptyEnv) {
  KStep env;
  env.env = StringMap{};
  // An empty env map still yields an EnvInstruction.
  EXPECT_EQ(convert_step(env), (df::Instruction{df::EnvInstruction{}}));
  KStep workdir;
  workdir.workdir = "/w";
  workdir.to = "/ignored";
  // When workdir is set, the step's to field is ignored.
  EXPECT_EQ(convert_step(workdir),
            (df::Instruction{df::WorkdirInstruction{"/w"}}));
  const auto none = convert_step(KStep{});
  ASSERT_FALSE(none.has_value());
  // A step with nothing set is an error that lists the keys it accepts.
  EXPECT_EQ(none.error().display(),
            "KImagefile validation error: step has no recognised instruction "
            "(run, copy, "
            "add, env, workdir, user)");
}

TEST(KImageConversion, PortSpecs) {
  struct Case {
    const char* spec;
    std::optional<df::ExposeInstruction> expected;
    const char* message;
  };
  using P = df::ExposeProtocol;
  const Case cases[] = {
      {"8080/UDP", df::ExposeInstruction{8080, P::udp}, ""},
      {"53/udp", df::ExposeInstruction{53, P::udp}, ""},
      {"80/tcp", df::ExposeInstruction{80, P::tcp}, ""},
      {"80/sctp", df::ExposeInstruction{80, P::tcp}, ""},
      {"80/", df::ExposeInstruction{80, P::tcp}, ""},
      {"+80/tcp", df::ExposeInstruction{80, P::tcp}, ""},
      {"8080", std::nullopt,
       "invalid port spec '8080', expected format '<port>/<protocol>'"},
      {"/tcp", std::nullopt, "invalid port number: ''"},
      {"99999/tcp", std::nullopt, "invalid port number: '99999'"},
      {"-1/tcp", std::nullopt, "invalid port number: '-1'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    // Each spec is placed second, after the plain Number 1. This also checks that a bare number
    // converts to tcp and that the results keep list order.
    const KExpose expose{
        KExpose::Multiple{{KPortSpec{KPortSpec::Number{1}},
                           KPortSpec{KPortSpec::WithProtocol{c.spec}}}}};
    const auto converted = convert_expose(expose);
    // The protocol is matched without regard to case, so UDP gives udp. tcp, an empty protocol and
    // other text such as sctp all give tcp, and a leading + is accepted. A spec with no slash, an
    // empty number, a value above 65535 or a negative value is an error.
    if (c.expected) {
      ASSERT_TRUE(converted.has_value()) << converted.error().display();
      EXPECT_EQ(*converted,
                (std::vector<df::Instruction>{
                    {df::ExposeInstruction{1, P::tcp}}, {*c.expected}}));
    } else {
      ASSERT_FALSE(converted.has_value());
      EXPECT_EQ(converted.error().display(),
                std::string("KImagefile validation error: ") + c.message);
    }
  }
}

TEST(KImageConversion, HealthcheckDurations) {
  // The fields in order are command, interval, timeout, start_period and retries. The durations
  // are still text and are parsed only during conversion.
  KHealthcheck check{KCommand{KCommand::Shell{"true"}}, "1m30s", "5s", "500ms",
                     2};
  const auto converted = convert_healthcheck(check);
  ASSERT_TRUE(converted.has_value());
  const auto* hc = converted->get_if<df::HealthcheckInstruction>();
  ASSERT_NE(hc, nullptr);
  const auto& c = std::get<df::HealthcheckInstruction::Check>(hc->value);
  // 1m30s adds up to 90 seconds. A KHealthcheck has no start interval here, so start_interval
  // stays nullopt.
  EXPECT_EQ(c.interval, 90s);
  EXPECT_EQ(c.timeout, 5s);
  EXPECT_EQ(c.start_period, 500ms);
  EXPECT_EQ(c.start_interval, std::nullopt);
  EXPECT_EQ(c.retries, 2u);

  check.interval = "30s";
  check.timeout = "5x";
  check.start_period = "bad";
  const auto failed = convert_healthcheck(check);
  ASSERT_FALSE(failed.has_value());
  // Both timeout and start_period are bad, but the error names timeout, so timeout is checked
  // first.
  EXPECT_EQ(failed.error().display(),
            "KImagefile validation error: invalid healthcheck timeout '5x': "
            "unknown time unit "
            "'x', supported units: ns, us, \u00B5s, ms, s, m, h");
}

TEST(KImageConversion, FailuresInOrder) {
  struct Case {
    const char* name;
    KImage image;
    const char* message;
  };
  KImage build_only;
  build_only.build = KBuildContext{KBuildContext::Path{"./b"}};
  KImage base_wins = build_only;
  base_wins.base = "alpine";
  KImage unresolved_stage;
  unresolved_stage.stages = KStages{{"a", KStage{}}};
  unresolved_stage.stages->front().second.build =
      KBuildContext{KBuildContext::Path{"./b"}};
  KImage stage_without_base;
  stage_without_base.stages = KStages{{"a", KStage{}}};
  KImage ports_then_healthcheck;
  ports_then_healthcheck.stages = KStages{{"a", KStage{}}};
  ports_then_healthcheck.stages->front().second.base = "x";
  // The top-level expose spec "1" has no slash and would fail. The stage's healthcheck interval
  // "later" fails too, and the expected error is the healthcheck one.
  ports_then_healthcheck.expose =
      KExpose{KExpose::Multiple{{KPortSpec{KPortSpec::WithProtocol{"1"}}}}};
  ports_then_healthcheck.stages->front().second.healthcheck =
      KHealthcheck{KCommand{KCommand::Shell{"x"}}, "later", {}, {}, {}};

  // The cases cover: nothing to convert; build left without base at the top level or in a stage; a
  // stage with neither key; and the stage's own problems reported before those of the top-level
  // keys.
  const Case cases[] = {
      {"nothing to convert", KImage{},
       "KImage must have 'base', 'build', or 'stages' set to convert to a "
       "Dockerfile"},
      {"unresolved build", build_only,
       "KImage has 'build' set but it was not resolved to a 'base' image. This "
       "is an "
       "internal error \u2014 build directives must be resolved before "
       "conversion."},
      {"unresolved stage build", unresolved_stage,
       "stage 'a': 'build' directive was not resolved to a 'base' image. This "
       "is an "
       "internal error."},
      {"stage without base", stage_without_base,
       "stage 'a': must have 'base' or 'build' set"},
      {"stage problems before the top-level keys", ports_then_healthcheck,
       "invalid healthcheck interval 'later': expected a number at offset 0, "
       "e.g. 30s or "
       "1m30s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto converted = kimage_to_dockerfile(c.image);
    ASSERT_FALSE(converted.has_value());
    EXPECT_EQ(converted.error().display(),
              std::string("KImagefile validation error: ") + c.message);
  }
  // When base is set too, the leftover build is not an error and conversion succeeds.
  EXPECT_TRUE(kimage_to_dockerfile(base_wins).has_value());
}

}  // namespace
}  // namespace orvane_builder::kimage
