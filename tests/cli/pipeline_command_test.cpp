#include "cli/pipeline_command.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

#include "builder/log.hpp"
#include "support/temp_dir.hpp"

namespace orvane_build {
namespace {

namespace fs = std::filesystem;
namespace log = orvane_builder::log;
using orvane_builder::buildah::BuildahExecutor;
using orvane_test::TempDir;

constexpr const char* kFakeBuildah =
    ORVANE_SOURCE_DIR "/tests/fixtures/fake-buildah";

// Runs the command from `cwd` against the fake buildah, whose calls go to
// `cwd`/buildah.log. Captures the report and the command's INFO lines.
class PipelineRun {
 public:
  explicit PipelineRun(const fs::path& cwd) : cwd_(cwd) {}

  CommandResult run(const PipelineArgs& args,
                    const ExecutorFactory& factory = fake()) {
    const fs::path previous = fs::current_path();
    EXPECT_EQ(::chdir(cwd_.c_str()), 0);
    ::setenv("FAKE_BUILDAH_LOG", (cwd_ / "buildah.log").c_str(), 1);
    log::set_capture([this](std::string_view target, log::Level level,
                            std::string_view message) {
      if (level == log::Level::info &&
          (target == log::kCli ||
           message.find("Starting build") != std::string_view::npos)) {
        info_.emplace_back(message);
      }
    });
    Io io{out_, err_};
    auto result = run_pipeline_with(args, io, factory);
    log::set_capture(nullptr);
    ::unsetenv("FAKE_BUILDAH_LOG");
    EXPECT_EQ(::chdir(previous.c_str()), 0);
    return result;
  }

  static ExecutorFactory fake() {
    return [] { return BuildahExecutor(kFakeBuildah); };
  }

  std::string out() const { return out_.str(); }
  const std::vector<std::string>& info() const { return info_; }
  std::vector<std::string> buildah_calls() const {
    std::ifstream in(cwd_ / "buildah.log");
    std::vector<std::string> calls;
    for (std::string line; std::getline(in, line);) {
      calls.push_back(line);
    }
    return calls;
  }

 private:
  fs::path cwd_;
  std::ostringstream out_;
  std::ostringstream err_;
  std::vector<std::string> info_;
};

// The report with its time replaced by X.
std::string report(const PipelineRun& run) {
  return std::regex_replace(
      run.out(), std::regex("complete in [0-9]+\\.[0-9]s"), "complete in Xs");
}

std::string rendered(const CommandResult& result) {
  return result ? "success" : result.error().render();
}

PipelineArgs with_file(std::string file) {
  PipelineArgs args;
  args.file = std::move(file);
  return args;
}

TEST(PipelineCommand, FindsTheManifestInTheWorkingDirectory) {
  TempDir dir;
  PipelineRun none(dir.path());
  EXPECT_EQ(rendered(none.run({})),
            "No pipeline file found. Create a KPipeline.yaml (or "
            "orvane-pipeline.yaml), or specify a path with -f.");

  dir.write("orvane-pipeline.yml", "images: {}\n");
  dir.write("orvane-pipeline.yaml", "images: {}\n");
  dir.write("KPipeline.yml", "images: {}\n");
  PipelineRun found(dir.path());
  ASSERT_EQ(rendered(found.run({})), "success");
  EXPECT_EQ(found.info(),
            (std::vector<std::string>{"Building 0 images from KPipeline.yml"}));
  EXPECT_EQ(report(found), "\nPipeline complete in Xs\n  Succeeded: 0\n");

  // A directory counts as present, and then cannot be read.
  fs::create_directory(dir.path() / "KPipeline.yaml");
  PipelineRun directory(dir.path());
  EXPECT_EQ(rendered(directory.run({})),
            "Failed to read pipeline file: KPipeline.yaml: Is a directory");
  EXPECT_EQ(directory.out(), "");
}

TEST(PipelineCommand, FailuresBeforeAnyBuild) {
  TempDir dir;
  dir.write("bad.yaml", "images:\n  app:\n    file: Dockerfile\n    tag: x\n");
  dir.write("ok.yaml",
            "images:\n"
            "  web:\n    file: Dockerfile\n    depends_on: [base]\n"
            "  api:\n    file: Dockerfile\n"
            "  base:\n    file: Dockerfile\n");
  struct Case {
    std::string name;
    PipelineArgs args;
    std::string failure;
  };
  PipelineArgs missing_set = with_file("ok.yaml");
  missing_set.set = {"A=1", "VERSION"};
  PipelineArgs ghost = with_file("ok.yaml");
  ghost.only = "ghost, nobody";
  PipelineArgs without_base = with_file("ok.yaml");
  without_base.only = "web";
  const Case cases[] = {
      {"unreadable", with_file("missing.yaml"),
       "Failed to read pipeline file: missing.yaml: No such file or directory"},
      {"unparsable", with_file("bad.yaml"),
       "Failed to parse pipeline: KImagefile parse error: Pipeline parse "
       "error: images.app: unknown field `tag`, expected one of `file`, "
       "`context`, `tags`, `build_args`, `depends_on`, `no_cache`, `format` "
       "at line 4 column 5"},
      {"--set without =", missing_set,
       "Invalid --set format 'VERSION', expected KEY=VALUE"},
      {"--only matching nothing", ghost,
       "No images match --only filter: ghost, nobody"},
      {"--only leaving a dependency out", without_base,
       "Invalid instruction 'pipeline': Image 'web' depends on unknown image "
       "'base'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipelineRun run(dir.path());
    EXPECT_EQ(rendered(run.run(c.args)), c.failure);
    EXPECT_EQ(run.out(), "");
    EXPECT_TRUE(run.buildah_calls().empty());
  }

  PipelineRun no_buildah(dir.path());
  const auto result = no_buildah.run(
      with_file("ok.yaml"), []() -> orvane_builder::Result<BuildahExecutor> {
        return orvane_builder::fail(
            orvane_builder::BuildahNotFound{"not installed"});
      });
  EXPECT_EQ(rendered(result),
            "Failed to initialize buildah: Buildah not found: not installed");
}

TEST(PipelineCommand, SetAndOnlyShapeWhatIsBuilt) {
  TempDir dir;
  dir.write("sub/KPipeline.yaml",
            "vars:\n  VERSION: \"0\"\n"
            "images:\n"
            "  web:\n    file: web/Dockerfile\n    context: web\n"
            "    tags: [\"web:${VERSION}\", \"web:${EMPTY}x\", \"${}\"]\n"
            "  api:\n    file: web/Dockerfile\n    context: web\n"
            "    tags: [\"api:${VERSION}\"]\n"
            "  skipped:\n    file: web/Dockerfile\n    context: web\n");
  dir.write("sub/web/Dockerfile", "FROM scratch\nLABEL a=b\n");
  PipelineArgs args = with_file("sub/KPipeline.yaml");
  args.set = {"VERSION=1", "VERSION=1.2=rc", "=empty-name", "EMPTY="};
  args.only = " web ,api ";
  PipelineRun run(dir.path());
  ASSERT_EQ(rendered(run.run(args)), "success");

  // Contexts resolve against the manifest's directory, made absolute.
  const std::string context = (fs::canonical(dir.path()) / "sub/web").string();
  std::vector<std::string> expected_info{
      "Building 2 images from sub/KPipeline.yaml",
      "build{context=" + context + "}: Starting build in context: " + context};
  ASSERT_EQ(run.info().size(), 3u);
  EXPECT_EQ(run.info()[0], expected_info[0]);
  EXPECT_TRUE(run.info()[1].starts_with(expected_info[1])) << run.info()[1];

  // The names images get: the last word of a commit, every name after the
  // image of a tag, but for the layer cache's own.
  std::vector<std::string> names;
  for (const auto& call : run.buildah_calls()) {
    std::istringstream in(call);
    const std::vector<std::string> words{std::istream_iterator<std::string>(in),
                                         std::istream_iterator<std::string>()};
    if (words.front() == "commit") {
      names.push_back(words.back());
    } else if (words.front() == "tag") {
      names.insert(names.end(), words.begin() + 2, words.end());
    }
  }
  std::erase_if(names, [](const std::string& name) {
    return name.starts_with("localhost/orvane-build-cache:");
  });
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"api:1.2=rc", "empty-name",
                                             "web:1.2=rc", "web:x"}));
  EXPECT_EQ(report(run), "\nPipeline complete in Xs\n  Succeeded: 2\n");
}

TEST(PipelineCommand, FailedBuildsEndTheRunOrTheSummary) {
  TempDir dir;
  dir.write("KPipeline.yaml",
            "images:\n"
            "  good:\n    file: good/Dockerfile\n    context: good\n"
            "  bad:\n    file: bad/Dockerfile\n    context: bad\n"
            "  later:\n    file: good/Dockerfile\n    context: good\n"
            "    depends_on: [bad]\n");
  dir.write("good/Dockerfile", "FROM scratch\nLABEL a=b\n");
  dir.write("bad/Dockerfile", "FROM scratch\nRUN exit 3\n");
  ::setenv("FAKE_BUILDAH_FAIL_ON", "run", 1);
  ::setenv("FAKE_BUILDAH_EXIT", "3", 1);
  ::setenv("FAKE_BUILDAH_STDERR", "no shell", 1);
  const std::string error =
      "Buildah execution failed: buildah run fake-working-container -- "
      "/bin/sh -c \"exit 3\" (exit code 3): no shell\n";

  PipelineRun fail_fast(dir.path());
  EXPECT_EQ(rendered(fail_fast.run({})), error);
  EXPECT_EQ(fail_fast.out(), "");

  PipelineArgs keep_going;
  keep_going.fail_fast = false;
  keep_going.push = true;
  PipelineRun summary(dir.path());
  EXPECT_EQ(rendered(summary.run(keep_going)), "Pipeline failed with 1 errors");
  EXPECT_EQ(report(summary),
            "\nPipeline complete in Xs\n"
            "  Succeeded: 2\n"
            "  Failed: 1\n"
            "    bad: " +
                error + "\n");
  for (const auto& call : summary.buildah_calls()) {
    EXPECT_FALSE(call.starts_with("push")) << call;
  }
  ::unsetenv("FAKE_BUILDAH_FAIL_ON");
  ::unsetenv("FAKE_BUILDAH_EXIT");
  ::unsetenv("FAKE_BUILDAH_STDERR");
}

TEST(PipelineCommand, FormatsSecondsWithOneDecimal) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {1234, "1.2"}, {1260, "1.3"}, {40, "0.0"},
      {0, "0.0"},    {50, "0.1"},   {61999, "62.0"},
  };
  for (const auto& [ms, text] : cases) {
    EXPECT_EQ(format_seconds(ms), text) << ms;
  }
}

}  // namespace
}  // namespace orvane_build
