/*
 * Drives run_pipeline_with end to end against a fake buildah program that logs each call it
 * receives. PipelineRun switches into a temporary directory, points the fake's log there through
 * FAKE_BUILDAH_LOG, captures stdout, stderr and selected INFO log events, then restores the
 * directory. Tests then compare the rendered result, the report with its time masked, per-image
 * progress lines and the recorded buildah calls. Other FAKE_BUILDAH_* variables make the fake fail
 * chosen commands, and each test unsets them at its end because the environment is shared by every
 * later test in the process.
 */
#include "cli/pipeline_command.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

#include "builder/log.hpp"
#include "support/captured_log.hpp"
#include "support/temp_dir.hpp"

namespace orvane_build {
namespace {

namespace fs = std::filesystem;
namespace log = orvane_builder::log;
using orvane_builder::buildah::BuildahExecutor;
using orvane_test::lines_of;
using orvane_test::TempDir;

// ORVANE_SOURCE_DIR must be defined as a string literal for it to concatenate with the path here.
constexpr const char* kFakeBuildah =
    ORVANE_SOURCE_DIR "/tests/fixtures/fake-buildah";

// Runs the command from `cwd` against the fake buildah, whose calls go to
// `cwd`/buildah.log. Captures the report and the command's INFO lines.
class PipelineRun {
 public:
  explicit PipelineRun(const fs::path& cwd) : cwd_(cwd) {}

  // Changes the process-wide working directory, so runs must not overlap. The manifest and
  // relative contexts are found from cwd_, and the default factory builds executors on the fake.
  CommandResult run(const PipelineArgs& args,
                    const ExecutorFactory& factory = fake()) {
    const fs::path previous = fs::current_path();
    EXPECT_EQ(::chdir(cwd_.c_str()), 0);
    ::setenv("FAKE_BUILDAH_LOG", (cwd_ / "buildah.log").c_str(), 1);
    // The optional lets capture end at reset() below, once the events are read, and before the
    // environment and directory are restored.
    std::optional<orvane_test::CapturedLog> log(std::in_place);
    Io io{out_, err_};
    auto result = run_pipeline_with(args, io, factory);
    for (auto& event : log->events()) {
      // Keeps INFO events of the CLI target, plus any INFO event whose message mentions "Starting
      // build", whatever its target.
      if (event.level == log::Level::info &&
          (event.target == log::kCli ||
           event.message.find("Starting build") != std::string::npos)) {
        info_.push_back(std::move(event.message));
      }
    }
    log.reset();
    ::unsetenv("FAKE_BUILDAH_LOG");
    EXPECT_EQ(::chdir(previous.c_str()), 0);
    return result;
  }

  static ExecutorFactory fake() {
    // Each call of the factory makes a new executor pointing at the fake's path.
    return [] { return BuildahExecutor(kFakeBuildah); };
  }

  std::string out() const { return out_.str(); }
  std::string err() const { return err_.str(); }
  // The progress lines of `image`'s build, in order.
  std::vector<std::string> progress_of(const std::string& image) const {
    std::istringstream in(err_.str());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      // The bracketed name followed by a space keeps one image's lines apart from those of any
      // image whose name merely starts the same way.
      if (line.starts_with("[" + image + "] ")) {
        lines.push_back(line);
      }
    }
    return lines;
  }
  const std::vector<std::string>& info() const { return info_; }
  // Reads the fake's log afresh on each call, one line per buildah invocation with its arguments
  // separated by spaces.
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
  // Masks the elapsed time, such as "complete in 12.3s", so reports compare exactly; exactly one
  // decimal digit is matched.
  return std::regex_replace(
      run.out(), std::regex("complete in [0-9]+\\.[0-9]s"), "complete in Xs");
}

// Collapses a result to "success" or its rendered failure, so both outcomes compare as strings.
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
  // With no KPipeline.yaml present, KPipeline.yml is chosen over both orvane-pipeline files.
  dir.write("KPipeline.yml", "images: {}\n");
  PipelineRun found(dir.path());
  ASSERT_EQ(rendered(found.run({})), "success");
  EXPECT_EQ(found.info(),
            (std::vector<std::string>{"Building 0 images from KPipeline.yml"}));
  // An empty images map still succeeds and prints the summary with zero builds.
  EXPECT_EQ(report(found), "\nPipeline complete in Xs\n  Succeeded: 0\n");

  // A directory counts as present, and then cannot be read.
  fs::create_directory(dir.path() / "KPipeline.yaml");
  PipelineRun directory(dir.path());
  // KPipeline.yaml now takes precedence over KPipeline.yml, and reading it fails before anything
  // reaches stdout.
  EXPECT_EQ(rendered(directory.run({})),
            "Failed to read pipeline file: KPipeline.yaml: Is a directory");
  EXPECT_EQ(directory.out(), "");
}

// Every case fails before buildah is called and prints nothing on stdout. Scheduler and registry
// misuse and an unused --set are usage errors with status 2; the rest give status 1.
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
    // Defaults to the general failure status, and the usage-error cases set 2.
    int status = 1;
  };
  PipelineArgs missing_set = with_file("ok.yaml");
  // An entry without "=" is rejected even when it follows a valid one.
  missing_set.set = {"A=1", "VERSION"};
  PipelineArgs unused_set = with_file("ok.yaml");
  // No image in ok.yaml has tags, so no --set variable can be in use there.
  unused_set.set = {"BOGUS=1"};
  PipelineArgs ghost = with_file("ok.yaml");
  ghost.only = "ghost, nobody";
  PipelineArgs without_base = with_file("ok.yaml");
  without_base.only = "web";
  // web depends on base, which --no-deps leaves out and which has no tags by which an existing
  // image could be found.
  without_base.no_deps = true;
  PipelineArgs slurm_alone = with_file("ok.yaml");
  slurm_alone.scheduler = "slurm";
  PipelineArgs slurm_push = slurm_alone;
  slurm_push.registry = "127.0.0.1:5000";
  slurm_push.push = true;
  PipelineArgs local_registry = with_file("ok.yaml");
  local_registry.registry = "127.0.0.1:5000";
  const Case cases[] = {
      {"slurm without a registry", slurm_alone,
       "The slurm scheduler needs a registry through which jobs hand images "
       "on: give --registry or registry: in the manifest",
       2},
      {"slurm with --push", slurm_push,
       "--push does not apply to the slurm scheduler: every job pushes its "
       "image to the registry",
       2},
      {"--registry without slurm", local_registry,
       "--registry applies to the slurm scheduler only", 2},
      {"unreadable", with_file("missing.yaml"),
       "Failed to read pipeline file: missing.yaml: No such file or directory"},
      {"unparsable", with_file("bad.yaml"),
       "Failed to parse pipeline: KImagefile parse error: Pipeline parse "
       "error: images.app: unknown field `tag`, expected one of `file`, "
       "`context`, `tags`, `build_args`, `depends_on`, `no_cache`, `format`, "
       "`pull`, `platform` at line 4 column 5"},
      {"--set without =", missing_set,
       "Invalid --set format 'VERSION', expected KEY=VALUE"},
      {"--only matching nothing", ghost,
       "No images match --only filter: ghost, nobody"},
      {"--set naming no variable in use", unused_set,
       "Unused --set variable 'BOGUS': no tag in the pipeline uses ${BOGUS}",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipelineRun run(dir.path());
    const auto result = run.run(c.args);
    EXPECT_EQ(rendered(result), c.failure);
    // A success counts as status 0, so a case that wrongly succeeds still fails this check.
    EXPECT_EQ(result ? 0 : result.error().exit_status(), c.status);
    EXPECT_EQ(run.out(), "");
    // With no buildah call, the fake never writes its log, and reading the missing file gives no
    // lines.
    EXPECT_TRUE(run.buildah_calls().empty());
  }

  // --no-deps with a dependency that has no image: asked for, not built.
  PipelineRun no_image(dir.path());
  EXPECT_EQ(rendered(no_image.run(without_base)),
            "Image 'web' needs 'base', which --no-deps leaves out, and no "
            "image of it exists (it has no tags)");
  EXPECT_EQ(no_image.out(), "");

  PipelineRun no_buildah(dir.path());
  // The factory fails instead of making an executor, as when buildah is absent; its error gets the
  // initialization context.
  const auto result = no_buildah.run(
      with_file("ok.yaml"), []() -> orvane_builder::Result<BuildahExecutor> {
        return orvane_builder::fail(
            orvane_builder::BuildahNotFound{"not installed"});
      });
  EXPECT_EQ(rendered(result),
            "Failed to initialize buildah: Buildah not found: not installed");
}

// A later --set of the same key wins, only the first "=" splits key from value, an empty key or
// value is allowed, vars in the manifest are overridden, and names given to --only are trimmed of
// spaces.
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
  // The count line plus one "Starting build" line per image. Both builds share one context, so
  // whichever starts first matches.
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
  // Sorted because the two images may build and tag in either order.
  std::sort(names.begin(), names.end());
  // Traced: VERSION ends as "1.2=rc" from the later --set, web:${EMPTY}x gives web:x, and "${}"
  // takes "empty-name" from the entry with an empty key.
  EXPECT_EQ(names, (std::vector<std::string>{"api:1.2=rc", "empty-name",
                                             "web:1.2=rc", "web:x"}));
  EXPECT_EQ(report(run), "\nPipeline complete in Xs\n  Succeeded: 2\n");
}

TEST(PipelineCommand, OnlyTakesTheDependenciesAlongUnlessNoDeps) {
  TempDir dir;
  dir.write("KPipeline.yaml",
            "images:\n"
            "  base:\n    file: Dockerfile\n    tags: [base:1, base:2]\n"
            "  mid:\n    file: Dockerfile\n    depends_on: [base]\n"
            "  app:\n    file: Dockerfile\n    depends_on: [mid]\n"
            "  other:\n    file: Dockerfile\n");
  dir.write("Dockerfile", "FROM scratch\nLABEL a=b\n");
  PipelineArgs args;
  args.only = "app";
  PipelineRun with_deps(dir.path());
  ASSERT_EQ(rendered(with_deps.run(args)), "success");
  // Selecting app pulls in mid and base through depends_on, giving three builds; other stays out.
  EXPECT_EQ(with_deps.info().front(), "Building 3 images from KPipeline.yaml");

  // The existing image of a dependency left out is looked for by its tags;
  // the fake buildah finds the first.
  args.only = "mid";
  args.no_deps = true;
  // Removing the log leaves only this run's calls, so front() is the first call of this run.
  fs::remove(dir.path() / "buildah.log");
  PipelineRun no_deps(dir.path());
  ASSERT_EQ(rendered(no_deps.run(args)), "success");
  // The lookup of the left-out dependency is logged before the count line.
  EXPECT_EQ(no_deps.info()[0],
            "Using the existing image base:1 for base (--no-deps)");
  EXPECT_EQ(no_deps.info()[1], "Building 1 image from KPipeline.yaml");
  EXPECT_EQ(no_deps.buildah_calls().front(), "inspect --type image base:1");

  ::setenv("FAKE_BUILDAH_FAIL_ON", "inspect", 1);
  ::setenv("FAKE_BUILDAH_EXIT", "125", 1);
  // With every inspect failing, neither tag is found, and the message lists all the tags that were
  // tried.
  PipelineRun absent(dir.path());
  EXPECT_EQ(rendered(absent.run(args)),
            "Image 'mid' needs 'base', which --no-deps leaves out, and no "
            "image of it exists under [\"base:1\", \"base:2\"]");
  ::unsetenv("FAKE_BUILDAH_FAIL_ON");
  ::unsetenv("FAKE_BUILDAH_EXIT");
}

// bad fails; later needs bad and last needs later, so both are skipped, while good succeeds in
// either mode.
TEST(PipelineCommand, FailedBuildsEndInTheSummaryWithOrWithoutFailFast) {
  TempDir dir;
  dir.write("KPipeline.yaml",
            "images:\n"
            "  good:\n    file: good/Dockerfile\n    context: good\n"
            "  bad:\n    file: bad/Dockerfile\n    context: bad\n"
            "  later:\n    file: good/Dockerfile\n    context: good\n"
            "    depends_on: [bad]\n"
            "  last:\n    file: good/Dockerfile\n    context: good\n"
            "    depends_on: [later, good]\n");
  dir.write("good/Dockerfile", "FROM scratch\nLABEL a=b\n");
  // The fake fails every run command with exit 3 and the given stderr, standing in for the RUN of
  // bad's Dockerfile; good's Dockerfile has no RUN.
  dir.write("bad/Dockerfile", "FROM scratch\nRUN exit 3\n");
  ::setenv("FAKE_BUILDAH_FAIL_ON", "run", 1);
  ::setenv("FAKE_BUILDAH_EXIT", "3", 1);
  ::setenv("FAKE_BUILDAH_STDERR", "no shell", 1);
  // The step's output was shown under [bad] as it came: the summary names
  // the failure without repeating it.
  const std::string error = "Dockerfile:2: RUN exit 3: exit code 3";

  // With or without fail-fast: later waves need the failed image, so both
  // runs end in the same summary.
  const std::string expected_summary =
      "\nPipeline complete in Xs\n"
      "  Succeeded: 1\n"
      "  Failed: 1\n"
      "    bad: " +
      error +
      "\n"
      "  Skipped: 2\n"
      "    last: skipped: needs later\n"
      "    later: skipped: needs bad\n";

  // Fail-fast leaves the later waves unbuilt, and still shows the summary.
  PipelineRun fail_fast(dir.path());
  // The result gives only the error count; the details are in the report on stdout.
  EXPECT_EQ(rendered(fail_fast.run({})), "Pipeline failed with 1 error");
  EXPECT_EQ(report(fail_fast), expected_summary);
  // Each build's steps and output, under its image's name, whole lines
  // even though both builds of the wave print at once.
  EXPECT_EQ(fail_fast.progress_of("bad"),
            (std::vector<std::string>{"[bad] ==> Stage 1: unnamed (scratch)",
                                      "[bad] [1/1] STEP 1/1: RUN exit 3",
                                      "[bad]      no shell"}));
  EXPECT_EQ(fail_fast.progress_of("good"),
            (std::vector<std::string>{"[good] ==> Stage 1: unnamed (scratch)",
                                      "[good] [1/1] STEP 1/1: LABEL a=b",
                                      "[good]   Stage 1 complete"}));
  // stderr holds nothing but these prefixed lines, so no line of the two concurrent builds was
  // split or merged.
  EXPECT_EQ(fail_fast.progress_of("bad").size() +
                fail_fast.progress_of("good").size(),
            lines_of(fail_fast.err()).size())
      << fail_fast.err();

  PipelineArgs keep_going;
  keep_going.fail_fast = false;
  // Only fail_fast and push differ from the defaults, so the same KPipeline.yaml is read; with one
  // build failed, no push call is made, not even for good.
  keep_going.push = true;
  PipelineRun summary(dir.path());
  EXPECT_EQ(rendered(summary.run(keep_going)), "Pipeline failed with 1 error");
  EXPECT_EQ(report(summary), expected_summary);
  for (const auto& call : summary.buildah_calls()) {
    EXPECT_FALSE(call.starts_with("push")) << call;
  }
  ::unsetenv("FAKE_BUILDAH_FAIL_ON");
  ::unsetenv("FAKE_BUILDAH_EXIT");
  ::unsetenv("FAKE_BUILDAH_STDERR");
}

// Without a terminal to draw on, the full-screen display asked for hands
// every build, begun or not, to the plain printers: nothing is lost and the
// run ends in its summary as in plain mode.
TEST(PipelineCommand, ADisplayThatCannotStartLeavesThePlainLines) {
  // Any terminal that can be opened would let the display start, so the test runs only where there
  // is none.
  if (const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
      tty >= 0) {
    ::close(tty);
    GTEST_SKIP() << "a terminal is there: the display would take it";
  }
  TempDir dir;
  dir.write("KPipeline.yaml",
            "images:\n"
            "  good:\n    file: good/Dockerfile\n    context: good\n"
            "  next:\n    file: good/Dockerfile\n    context: good\n"
            "    depends_on: [good]\n");
  dir.write("good/Dockerfile", "FROM scratch\nLABEL a=b\n");
  PipelineArgs args;
  // "tty" asks for the full-screen display, which cannot start here.
  args.progress = "tty";
  PipelineRun run(dir.path());
  EXPECT_EQ(rendered(run.run(args)), "success");
  EXPECT_EQ(report(run), "\nPipeline complete in Xs\n  Succeeded: 2\n");
  // Both images, the dependent one included, print the same plain lines a plain-mode run would.
  for (const char* image : {"good", "next"}) {
    const std::string prefix = "[" + std::string(image) + "] ";
    EXPECT_EQ(
        run.progress_of(image),
        (std::vector<std::string>{prefix + "==> Stage 1: unnamed (scratch)",
                                  prefix + "[1/1] STEP 1/1: LABEL a=b",
                                  prefix + "  Stage 1 complete"}));
  }
}

// A buildah command other than a RUN that fails, once its output was shown:
// the summary names it and gives buildah's error line, not its arguments
// and every line it printed.
TEST(PipelineCommand, AFailedBuildahCommandIsSummedUpByItsErrorLine) {
  TempDir dir;
  dir.write("KPipeline.yaml",
            "images:\n  c:\n    file: c/Dockerfile\n    context: c\n");
  dir.write("c/Dockerfile", "FROM scratch\nCOPY a.txt /a.txt\n");
  dir.write("c/a.txt", "a\n");
  ::setenv("FAKE_BUILDAH_FAIL_ON", "copy", 1);
  ::setenv("FAKE_BUILDAH_EXIT", "125", 1);
  ::setenv("FAKE_BUILDAH_STDERR",
           "level=warning msg=\"cannot find UID/GID\"\n"
           "Error: adding content to container \"c-working-container\": "
           "unknown user\n\n",
           1);
  // The fake's stderr carries a warning, the error line and a blank line; the summary keeps only
  // the "Error:" line.
  PipelineRun run(dir.path());
  EXPECT_EQ(rendered(run.run({})), "Pipeline failed with 1 error");
  // The Dockerfile position comes first, then the buildah subcommand with its exit code, then
  // buildah's error line.
  EXPECT_EQ(report(run),
            "\nPipeline complete in Xs\n"
            "  Succeeded: 0\n"
            "  Failed: 1\n"
            "    c: Dockerfile:2: Buildah execution failed: buildah copy (exit "
            "code 125): Error: adding content to container "
            "\"c-working-container\": unknown user\n");
  ::unsetenv("FAKE_BUILDAH_FAIL_ON");
  ::unsetenv("FAKE_BUILDAH_EXIT");
  ::unsetenv("FAKE_BUILDAH_STDERR");
}

// Rounds to the nearest tenth, halves upward: 1260 ms gives 1.3, 50 gives 0.1, 40 gives 0.0, and
// 61999 gives 62.0.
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
