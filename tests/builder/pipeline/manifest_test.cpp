/*
 * Tests parse_pipeline, which reads a YAML pipeline manifest into a KPipeline, and
 * substitute_vars, which expands ${NAME} references. Parsing keeps images as name/image pairs in
 * written order and leaves tag text unexpanded. Unknown keys, wrong types and bad enumerated
 * values are rejected with messages that give the key path, line and column.
 */
#include "builder/pipeline/manifest.hpp"

#include <gtest/gtest.h>

namespace orvane_builder::pipeline {
namespace {

// Marks the test failed on a parse error and returns an empty pipeline, so the remaining checks
// still run.
KPipeline parse_ok(const char* yaml) {
  auto pipeline = parse_pipeline(yaml);
  EXPECT_TRUE(pipeline.has_value()) << pipeline.error().display();
  return pipeline.value_or(KPipeline{});
}

TEST(PipelineManifest, MinimalImageTakesDefaults) {
  // Only file is given; context defaults to `.` and every other field to its empty value.
  const KPipeline pipeline =
      parse_ok("images:\n  app:\n    file: Dockerfile\n");
  KPipeline expected;
  PipelineImage app;
  app.file = "Dockerfile";
  expected.images = {{"app", app}};
  EXPECT_EQ(pipeline, expected);
  EXPECT_EQ(pipeline.images[0].second.context, ".");
}

TEST(PipelineManifest, ReadsEveryKey) {
  // version 1 is kept as the string "1", and images keep the written order c, a, b rather than a
  // sorted one. Tag text such as ${VERSION} is not expanded at parse time, and unquoted --time=30
  // reads as a string.
  const KPipeline pipeline = parse_ok(R"(version: 1
vars: {VERSION: "1.2", REGISTRY: localhost}
defaults:
  format: docker
  build_args: {A: "1", B: "2"}
  no_cache: true
images:
  c:
    file: c/KImagefile
    context: c
    tags: ["${REGISTRY}/c:${VERSION}", c:latest]
    build_args: {B: "3"}
    depends_on: [a]
    no_cache: false
    format: oci
  a: {file: a/Dockerfile}
  b: {file: b.yaml, depends_on: [a, c]}
push: {after_all: true}
registry: 127.0.0.1:5000/team
scheduler:
  type: slurm
  partition: build
  sbatch_args: [--time=30, "--mem=2G"]
)");
  EXPECT_EQ(pipeline.registry, "127.0.0.1:5000/team");
  EXPECT_EQ(pipeline.scheduler,
            (SchedulerConfig{SchedulerType::slurm, "build",
                             {"--time=30", "--mem=2G"}}));
  EXPECT_EQ(pipeline.version, "1");
  EXPECT_EQ(pipeline.vars,
            (StringMap{{"VERSION", "1.2"}, {"REGISTRY", "localhost"}}));
  EXPECT_EQ(pipeline.defaults,
            (PipelineDefaults{"docker", {{"A", "1"}, {"B", "2"}}, true}));
  ASSERT_EQ(pipeline.images.size(), 3u);
  EXPECT_EQ(pipeline.images[0].first, "c");
  EXPECT_EQ(pipeline.images[1].first, "a");
  EXPECT_EQ(pipeline.images[2].first, "b");
  // PipelineImage's fields in order: file, context, tags, build_args, depends_on, no_cache,
  // format.
  const PipelineImage c{
      "c/KImagefile", "c",   {"${REGISTRY}/c:${VERSION}", "c:latest"},
      {{"B", "3"}},   {"a"}, false,
      "oci"};
  EXPECT_EQ(pipeline.images[0].second, c);
  EXPECT_TRUE(pipeline.push.after_all);
  ASSERT_NE(pipeline.find("b"), nullptr);
  EXPECT_EQ(pipeline.find("b")->depends_on,
            (std::vector<std::string>{"a", "c"}));
  // find returns null for a name that is not in images.
  EXPECT_EQ(pipeline.find("z"), nullptr);
}

TEST(PipelineManifest, RepeatedImageKeepsFirstPositionAndLastContent) {
  // x keeps slot 0 but takes the later body, so there are two images, not three.
  const KPipeline pipeline = parse_ok(
      "images:\n  x: {file: one}\n  y: {file: two}\n  x: {file: three}\n");
  ASSERT_EQ(pipeline.images.size(), 2u);
  EXPECT_EQ(pipeline.images[0].first, "x");
  EXPECT_EQ(pipeline.images[0].second.file, "three");
}

TEST(PipelineManifest, RejectsWithPrefixedMessages) {
  struct Case {
    const char* name;
    const char* yaml;
    const char* message;
  };
  // Every message gets the same two-part prefix, then the key path and the position of the
  // offending node, counted from 1. In `    pull: sometimes` the value starts at column 11, after
  // four spaces and `pull: `.
  const Case cases[] = {
      {"no images", "version: 1\n",
       "missing field `images` at line 1 column 1"},
      {"empty text", "", "EOF while parsing a value"},
      {"misspelt image key",
       "images:\n  app:\n    file: f\n    depend_on: [x]\n",
       "images.app: unknown field `depend_on`, expected one of `file`, "
       "`context`, `tags`, "
       "`build_args`, `depends_on`, `no_cache`, `format`, `pull`, `platform` "
       "at line 4 "
       "column 5"},
      {"misspelt top-level key", "image: {}\n",
       "unknown field `image`, expected one of `version`, `vars`, `defaults`, "
       "`images`, "
       "`push`, `registry`, `scheduler`, `registry_access` at line 1 column 1"},
      {"pull policy", "images:\n  a:\n    file: f\n    pull: sometimes\n",
       "images.a.pull: must be missing, always, never or newer, not "
       "'sometimes' at line 4 column 11"},
      {"platform", "images:\n  a:\n    file: f\n    platform: amd64\n",
       "images.a.platform: must be os/arch or os/arch/variant, not 'amd64' "
       "at line 4 column 15"},
      {"misspelt registry key", "images: {}\nregistry_access: {creds: u}\n",
       "registry_access: unknown field `creds`, expected one of `authfile`, "
       "`tls_verify`, `cert_dir` at line 2 column 19"},
      {"misspelt defaults key", "images: {}\ndefaults: {nocache: true}\n",
       "defaults: unknown field `nocache`, expected one of `format`, "
       "`build_args`, "
       "`no_cache` at line 2 column 12"},
      {"misspelt push key", "images: {}\npush: {after: true}\n",
       "push: unknown field `after`, expected one of `after_all` at line 2 "
       "column 8"},
      {"unknown scheduler", "images: {}\nscheduler: {type: pbs}\n",
       "scheduler.type: unknown scheduler `pbs`, expected `local` or `slurm` "
       "at line 2 column 19"},
      {"misspelt scheduler key", "images: {}\nscheduler: {queue: x}\n",
       "scheduler: unknown field `queue`, expected one of `type`, "
       "`partition`, `sbatch_args` at line 2 column 13"},
      {"image without file", "images:\n  app: {context: .}\n",
       "images.app: missing field `file` at line 2 column 8"},
      {"duplicate key", "images:\n  app: {file: a, file: b}\n",
       "images.app: duplicate field `file` at line 2 column 18"},
      {"no_cache as text", "images:\n  app: {file: a, no_cache: \"yes\"}\n",
       "images.app.no_cache: invalid type: string \"yes\", expected a boolean "
       "at line 2 "
       "column 28"},
      {"null images", "images: ~\n",
       "images: invalid type: null, expected a map at line 1 column 9"},
      {"null defaults", "images: {}\ndefaults: ~\n",
       "defaults: invalid type: null, expected struct PipelineDefaults at line "
       "2 column 11"},
      {"tags as text", "images:\n  app: {file: a, tags: app:1}\n",
       "images.app.tags: invalid type: string \"app:1\", expected a sequence "
       "at line 2 "
       "column 24"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pipeline = parse_pipeline(c.yaml);
    ASSERT_FALSE(pipeline.has_value());
    EXPECT_EQ(pipeline.error().display(),
              std::string("KImagefile parse error: Pipeline parse error: ") +
                  c.message);
  }
}

TEST(PipelineManifest, EmptyAndNullValues) {
  // An empty value after a key parses as the default, and version, no_cache and format also accept
  // ~. An explicit ~ for images or defaults is refused, as the cases above show.
  const KPipeline pipeline =
      parse_ok("version: ~\nvars:\ndefaults:\nimages:\npush:\n");
  EXPECT_EQ(pipeline, KPipeline{});
  const KPipeline image =
      parse_ok("images:\n  a:\n    file: f\n    no_cache: ~\n    format:\n");
  EXPECT_EQ(image.images[0].second.no_cache, std::nullopt);
  EXPECT_EQ(image.images[0].second.format, std::nullopt);
}

TEST(PipelineManifest, RegistryAccessAndPullPolicies) {
  // Registry access reads authfile, tls_verify and cert_dir. An unset pull stays nullopt, and a
  // platform may carry a variant.
  const KPipeline pipeline = parse_ok(
      "registry_access:\n  authfile: auth.json\n  tls_verify: false\n"
      "  cert_dir: certs\n"
      "images:\n  a:\n    file: f\n    pull: always\n"
      "    platform: linux/arm/v7\n  b:\n    file: g\n");
  EXPECT_EQ(pipeline.registry_access,
            (RegistryConfig{"auth.json", false, "certs"}));
  EXPECT_EQ(pipeline.images[0].second.pull, "always");
  EXPECT_EQ(pipeline.images[1].second.pull, std::nullopt);
  EXPECT_EQ(pipeline.images[0].second.platform, "linux/arm/v7");
}

// Only ${NAME} with nothing inside but the name is replaced, at every occurrence. $NAME, spaced
// braces and unknown names stay as written.
TEST(SubstituteVars, ReplacesBracedNamesLiterally) {
  const StringMap vars{{"VERSION", "1.2"}, {"R", "${VERSION}"}};
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"registry/app:${VERSION}", "registry/app:1.2"},
      {"registry/app:${OTHER}", "registry/app:${OTHER}"},
      {"$VERSION", "$VERSION"},
      {"${VERSION}-${VERSION}", "1.2-1.2"},
      {"${ VERSION }", "${ VERSION }"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(substitute_vars(c.text, vars), c.expected);
  }
  // A value is not substituted again by its own variable.
  EXPECT_EQ(substitute_vars("${A}", StringMap{{"A", "${A}x"}}), "${A}x");
}

}  // namespace
}  // namespace orvane_builder::pipeline
