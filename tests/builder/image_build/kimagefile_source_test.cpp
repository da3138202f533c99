/*
 * Tests `load_kimagefile`, which turns a KImagefile into a parsed Dockerfile. It takes a runtime
 * template's text, or runs the nested builds named by build directives through a FakeRunner and
 * uses each committed image as a stage's base. The `load` helper keeps only the nested-build INFO
 * lines, with any span prefixes stripped. The `commits` helper pulls the committed image names out
 * of the fake's recorded calls. The tests cover template selection, read and parse failures, the
 * order and recursion of nested builds, passing a nested failure through, and refusing directive
 * cycles.
 */
#include "builder/image_build/kimagefile_source.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "builder/image_build/source.hpp"
#include "builder/log.hpp"
#include "support/captured_log.hpp"
#include "support/fake_runner.hpp"
#include "support/temp_dir.hpp"

namespace orvane_builder::image_build {
namespace {

namespace fs = std::filesystem;
using orvane_test::FakeRunner;
using orvane_test::TempDir;

// Loads `dir`/KImagefile through a fake buildah, capturing the builder's
// INFO lines.
struct Loaded {
  // The loaded Dockerfile, or the error that stopped the load.
  Result<dockerfile::Dockerfile> file;
  // The nested-build INFO lines, in the order they were logged.
  std::vector<std::string> info;
};

Loaded load(const TempDir& dir, const std::shared_ptr<FakeRunner>& runner) {
  std::optional<orvane_test::CapturedLog> log(std::in_place);
  // Only the context is set, so every other setting keeps its default.
  BuildSettings settings;
  settings.context = dir.path();
  auto file = load_kimagefile(settings, runner, dir.path() / "KImagefile");
  std::vector<std::string> info;
  for (std::string_view message :
       log->messages(log::kBuilder, log::Level::info)) {
    // Nested builds log inside the span of the build that runs them.
    const auto span_end = message.rfind("}: ");
    if (span_end != std::string_view::npos) {
      message.remove_prefix(span_end + 3);
    }
    // Only the start and completion lines of nested builds are kept.
    if (message.starts_with("Building nested") ||
        message.starts_with("Nested build")) {
      info.emplace_back(message);
    }
  }
  // The capture ends before returning, so a later load starts a fresh one.
  log.reset();
  return {std::move(file), std::move(info)};
}

std::string base_of(const dockerfile::Stage& stage) {
  return stage.base_image.to_string();
}

// Commit commands, as the image names they commit.
std::vector<std::string> commits(const FakeRunner& runner) {
  std::vector<std::string> names;
  for (const auto& call : runner.calls()) {
    if (call.starts_with("commit ")) {
      // The last space-separated word of a commit call is the image name.
      names.push_back(call.substr(call.rfind(' ') + 1));
    }
  }
  return names;
}

TEST(LoadKImagefile, RuntimeAndWasmModes) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<templates::Runtime> runtime;
    // Empty for the cases that load; otherwise the exact error message expected.
    std::string error;
  } cases[] = {
      {"runtime by any spelling", "runtime: Node20\n",
       templates::Runtime::node20, ""},
      {"python alias", "runtime: python\nversion: \"1\"\n",
       templates::Runtime::python312, ""},
      {"unknown runtime", "runtime: cobol\n", std::nullopt,
       "KImagefile validation error: unknown runtime 'cobol' in KImagefile"},
      {"wasm", "wasm:\n  language: rust\n", std::nullopt,
       "Invalid instruction 'KImagefile': WASM builds use `orvane wasm "
       "build`, not `orvane build`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("KImagefile", c.text);
    auto runner = std::make_shared<FakeRunner>();
    const auto loaded = load(dir, runner);
    if (c.runtime) {
      ASSERT_TRUE(loaded.file.has_value()) << loaded.file.error().display();
      const auto expected =
          dockerfile::Dockerfile::parse(templates::template_text(*c.runtime));
      ASSERT_TRUE(expected.has_value());
      EXPECT_EQ(*loaded.file, *expected);
    } else {
      ASSERT_FALSE(loaded.file.has_value());
      EXPECT_EQ(loaded.file.error().display(), c.error);
    }
    // Template loads never call buildah.
    EXPECT_TRUE(runner->calls().empty());
  }
}

TEST(LoadKImagefile, UnreadableOrRejectedFiles) {
  TempDir dir;
  auto runner = std::make_shared<FakeRunner>();
  auto missing = load(dir, runner);
  ASSERT_FALSE(missing.file.has_value());
  // A missing file is reported with its full path and the system's error text.
  EXPECT_EQ(missing.file.error().display(),
            "Failed to read build context at '" +
                (dir.path() / "KImagefile").string() +
                "': No such file or directory");

  // "rn" is not a known step key, so parsing is refused with KImagefileParse.
  dir.write("KImagefile", "base: localhost/busybox\nsteps:\n  - rn: true\n");
  auto rejected = load(dir, runner);
  ASSERT_FALSE(rejected.file.has_value());
  EXPECT_TRUE(rejected.file.error().is<KImagefileParse>())
      << rejected.file.error().display();
}

// A top-level build directive is built under the name 'toplevel' and committed as
// orvane-build-dep-toplevel with a numeric tag.
TEST(LoadKImagefile, TopLevelBuildDirectiveBecomesTheBase) {
  TempDir dir;
  dir.write("KImagefile", "build: base-image\nsteps:\n  - run: echo on top\n");
  dir.write("base-image/Dockerfile", "FROM scratch\nRUN echo base\n");
  auto runner = std::make_shared<FakeRunner>();
  const auto loaded = load(dir, runner);
  ASSERT_TRUE(loaded.file.has_value()) << loaded.file.error().display();

  const auto names = commits(*runner);
  ASSERT_EQ(names.size(), 1u);
  // Only the nested build commits, so exactly one name is recorded.
  EXPECT_TRUE(std::regex_match(names[0],
                               std::regex("orvane-build-dep-toplevel:[0-9]+")))
      << names[0];
  ASSERT_EQ(loaded.file->stages.size(), 1u);
  // The fake prints id-NAME as the committed image's identifier.
  EXPECT_EQ(base_of(loaded.file->stages[0]), "id-" + names[0]);
  // Displays name it as the user knows it.
  EXPECT_EQ(loaded.file->stages[0].shown_base, names[0]);
  const std::string nested = (dir.path() / "base-image").string();
  EXPECT_EQ(loaded.info,
            (std::vector<std::string>{
                "Building nested image for 'toplevel' from context: " + nested,
                "Nested build for 'toplevel' completed: id-" + names[0]}));
  // The nested build reads the nested context's Dockerfile.
  EXPECT_NE(std::find(runner->calls().begin(), runner->calls().end(),
                      "run ctr-1 -- /bin/sh -c echo base"),
            runner->calls().end())
      << ::testing::PrintToString(runner->calls());
}

TEST(LoadKImagefile, MappingFormNamesTheFileAndCarriesArgs) {
  struct Case {
    std::string name;
    std::string file;
    std::string content;
    // Expected exactly among the fake's recorded calls.
    std::string run;  // the nested build's RUN step
  } cases[] = {
      {"Dockerfile", "Dockerfile.base",
       "FROM scratch\nARG VERSION=0\nRUN echo v$VERSION\n",
       // The default PATH of a scratch stage reaches the run as an option.
       "run --env PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:"
       "/bin --env VERSION=1 ctr-1 -- /bin/sh -c echo v$VERSION"},
      {"KImagefile by name", "KImagefile.base",
       "stages:\n  only:\n    base: scratch\n    args:\n      VERSION: "
       "\"0\"\n    steps:\n      - run: echo v$VERSION\n",
       // The default PATH of a scratch stage reaches the run as an option.
       "run --env PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:"
       "/bin --env VERSION=1 ctr-1 -- /bin/sh -c echo v$VERSION"},
      {"KImagefile by extension", "base.yml",
       "base: scratch\nsteps:\n  - run: echo from yaml\n",
       "run ctr-1 -- /bin/sh -c echo from yaml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The directive's args set VERSION to 1, over the nested file's default of 0, and workdir
    // makes sub the nested context.
    dir.write("KImagefile",
              "stages:\n"
              "  Tools:\n"
              "    build:\n"
              "      workdir: sub\n"
              "      file: " +
                  c.file +
                  "\n"
                  "      args:\n"
                  "        VERSION: \"1\"\n"
                  "  app:\n"
                  "    base: Tools\n");
    dir.write("sub/" + c.file, c.content);
    auto runner = std::make_shared<FakeRunner>();
    const auto loaded = load(dir, runner);
    ASSERT_TRUE(loaded.file.has_value()) << loaded.file.error().display();
    // The file was read by the right reader, and the build argument
    // reached its RUN step.
    EXPECT_NE(std::find(runner->calls().begin(), runner->calls().end(), c.run),
              runner->calls().end())
        << ::testing::PrintToString(runner->calls());
    const auto names = commits(*runner);
    ASSERT_FALSE(names.empty());
    // Image names must be lower case.
    EXPECT_TRUE(std::regex_match(names.back(),
                                 std::regex("orvane-build-dep-tools:[0-9]+")))
        << names.back();
    ASSERT_EQ(loaded.file->stages.size(), 2u);
    EXPECT_EQ(base_of(loaded.file->stages[0]), "id-" + names.back());
    // The second stage's base names a stage, not a build, so it stays as written and has no
    // shown_base.
    EXPECT_EQ(base_of(loaded.file->stages[1]), "Tools");
    EXPECT_EQ(loaded.file->stages[0].shown_base, names.back());
    EXPECT_EQ(loaded.file->stages[1].shown_base, std::nullopt);
  }
}

TEST(LoadKImagefile, NestedBuildsRunOneAfterAnotherAndRecurse) {
  TempDir dir;
  // Stages build in the order listed. The second one's nested KImagefile has a directive of its
  // own, which must build and commit before the second can.
  dir.write("KImagefile",
            "stages:\n"
            "  first:\n"
            "    build: one\n"
            "  second:\n"
            "    build: two\n");
  dir.write("one/Dockerfile", "FROM scratch\nLABEL one=1\n");
  // A nested KImagefile with a directive of its own.
  dir.write("two/KImagefile", "build: deeper\n");
  dir.write("two/deeper/Dockerfile", "FROM scratch\nLABEL deeper=1\n");
  auto runner = std::make_shared<FakeRunner>();
  const auto loaded = load(dir, runner);
  ASSERT_TRUE(loaded.file.has_value()) << loaded.file.error().display();

  const auto names = commits(*runner);
  // first, the deeper toplevel build, then second: the inner build commits before the build that
  // needs it.
  ASSERT_EQ(names.size(), 3u);
  EXPECT_TRUE(names[0].starts_with("orvane-build-dep-first:"));
  EXPECT_TRUE(names[1].starts_with("orvane-build-dep-toplevel:"));
  EXPECT_TRUE(names[2].starts_with("orvane-build-dep-second:"));
  const auto p = [&](const char* sub) { return (dir.path() / sub).string(); };
  // Start lines come before the inner build's lines, and the outer completion comes last.
  EXPECT_EQ(loaded.info,
            (std::vector<std::string>{
                "Building nested image for 'first' from context: " + p("one"),
                "Nested build for 'first' completed: id-" + names[0],
                "Building nested image for 'second' from context: " + p("two"),
                "Building nested image for 'toplevel' from context: " +
                    (dir.path() / "two" / "deeper").string(),
                "Nested build for 'toplevel' completed: id-" + names[1],
                "Nested build for 'second' completed: id-" + names[2]}));
}

// A missing nested context is caught before any nested build runs or logs.
TEST(LoadKImagefile, MissingNestedContextFailsBeforeAnyBuild) {
  TempDir dir;
  dir.write("KImagefile",
            "stages:\n"
            "  main:\n"
            "    build:\n"
            "      context: nowhere\n");
  auto runner = std::make_shared<FakeRunner>();
  const auto loaded = load(dir, runner);
  ASSERT_FALSE(loaded.file.has_value());
  EXPECT_EQ(loaded.file.error().display(),
            "Failed to read build context at '" +
                (dir.path() / "nowhere").string() +
                "': build context directory not found for build directive in "
                "'main'");
  EXPECT_TRUE(loaded.info.empty());
  EXPECT_TRUE(runner->calls().empty());
}

TEST(LoadKImagefile, ANestedFailureIsReturnedUnchanged) {
  TempDir dir;
  dir.write("KImagefile", "build: base\n");
  dir.write("base/Dockerfile", "FROM scratch\nRUN false\n");
  auto runner = std::make_shared<FakeRunner>();
  // The fake makes the RUN false call exit with 1 and print "boom" on stderr.
  runner->reply_when("false", {"", "boom\n", 1});
  const auto loaded = load(dir, runner);
  ASSERT_FALSE(loaded.file.has_value());
  // The message is the nested build's own, with no wrapping by the outer load.
  EXPECT_EQ(loaded.file.error().display(),
            "Dockerfile:2: RUN false: exit code 1; its last lines of "
            "output:\n  boom");
  EXPECT_EQ(loaded.info.size(), 1u);  // started, never completed
}

TEST(LoadKImagefile, DirectiveCyclesAreRefused) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> chain;  // relative to the directory
  } cases[] = {
      {"builds itself",
       {{"KImagefile", "build: .\n"}},
       {"KImagefile", "KImagefile"}},
      {"through another directory",
       {{"KImagefile", "build: b\n"}, {"b/KImagefile", "build: ..\n"}},
       {"KImagefile", "b/KImagefile", "KImagefile"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [path, text] : c.files) {
      dir.write(path, text);
    }
    auto runner = std::make_shared<FakeRunner>();
    const auto loaded = load(dir, runner);
    ASSERT_FALSE(loaded.file.has_value());
    std::string chain;
    // The error shows resolved paths, so "b/.." appears as the directory itself; the expected
    // chain is built from the canonical root to match.
    const auto root = fs::canonical(dir.path());
    for (const auto& link : c.chain) {
      chain += (chain.empty() ? "" : " -> ") + (root / link).string();
    }
    EXPECT_EQ(
        loaded.file.error().display(),
        "KImagefile validation error: build directives form a cycle: " + chain);
    // A cycle is found before any build runs.
    EXPECT_TRUE(runner->calls().empty())
        << ::testing::PrintToString(runner->calls());
  }
  // Nothing of a refused load stays behind on the thread: the same file
  // loads again once the cycle is gone.
  TempDir dir;
  dir.write("KImagefile", "base: scratch\n");
  auto runner = std::make_shared<FakeRunner>();
  EXPECT_TRUE(load(dir, runner).file.has_value());
}

}  // namespace
}  // namespace orvane_builder::image_build
