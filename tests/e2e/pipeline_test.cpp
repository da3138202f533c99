// The pipeline command end to end: the real binary and the real buildah in
// the isolated storage, on the local busybox base image.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

#include "e2e_support.hpp"
#include "local_registry.hpp"
#include "support/captured_log.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux.hpp"

namespace orvane_e2e {
namespace {

namespace fs = std::filesystem;
using orvane_test::lines_of;
using orvane_test::TempDir;

ProcessResult pipeline(const std::vector<std::string>& args,
                       const fs::path& cwd) {
  std::vector<std::string> argv{env("ORVANE_BUILD"), "pipeline"};
  argv.insert(argv.end(), args.begin(), args.end());
  ScopedEnv no_color("NO_COLOR", "1");
  return run_process(argv, cwd);
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The timestamp of the first log line holding `needle`; empty when none.
// Timestamps have a fixed width, so they compare as texts.
std::string time_of(const std::string& out, const std::string& needle) {
  for (const auto& line : lines_of(out)) {
    if (contains(line, needle)) {
      return line.substr(0, line.find(' '));
    }
  }
  ADD_FAILURE() << "no log line with: " << needle;
  return "";
}

struct BuildSpan {
  std::string start;
  std::string end;
};

// When the build in `context` started and completed, from its log lines.
BuildSpan span_of(const std::string& out, const fs::path& context) {
  const std::string span = "build{context=" + context.string() + "}: ";
  return {time_of(out, span + "Starting build in context: "),
          time_of(out, span + "Build completed in ")};
}

std::string file_in(const std::string& image, const std::string& path) {
  const auto snapshot = snapshot_rootfs(image);
  const auto it = snapshot.find(path);
  return it == snapshot.end() ? "<missing>" : it->second.content;
}

TEST(PipelineE2e, FourImagesInTwoOverlappingWaves) {
  const fs::path examples = fs::canonical(ORVANE_EXAMPLES "/pipeline");
  TempDir cwd;
  const std::vector<std::string> tags{
      "localhost/orvane-demo/base:0.1.0", "localhost/orvane-demo/tools:0.1.0",
      "localhost/orvane-demo/app:0.1.0", "localhost/orvane-demo/app:latest",
      "localhost/orvane-demo/worker:0.1.0"};
  const auto containers_before = container_ids();
  const auto images_before = image_ids();

  const auto r =
      pipeline({"-f", (examples / "KPipeline.yaml").string()}, cwd.path());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, "INFO Building 4 images from " +
                                  (examples / "KPipeline.yaml").string()))
      << r.err;
  EXPECT_TRUE(contains(r.err, "INFO Building 4 images in 2 waves"));
  EXPECT_TRUE(contains(r.err, "INFO Wave 0: [\"base\", \"tools\"]"));
  EXPECT_TRUE(contains(r.err, "INFO Wave 1: [\"app\", \"worker\"]"));
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex("\nPipeline complete in [0-9]+\\.[0-9]s\n"
                        "  Succeeded: 4\n$")))
      << r.out;
  EXPECT_EQ(container_ids(), containers_before);

  for (const auto& tag : tags) {
    EXPECT_TRUE(inspect_image(tag).is_object()) << tag << " missing";
  }
  // Build arguments: the defaults, overridden per image.
  EXPECT_EQ(file_in(tags[0], "/opt/demo/channel"), "stable\n");
  EXPECT_EQ(file_in(tags[2], "/opt/demo/app"), "app (beta)\n");
  EXPECT_EQ(file_in(tags[4], "/opt/demo/worker"), "worker\n");

  // The builds of a wave ran at the same time; the next wave came after.
  const auto base = span_of(r.err, examples / "base");
  const auto tools = span_of(r.err, examples / "tools");
  const auto app = span_of(r.err, examples / "app");
  const auto worker = span_of(r.err, examples / "worker");
  EXPECT_LT(base.start, tools.end);
  EXPECT_LT(tools.start, base.end);
  EXPECT_LT(app.start, worker.end);
  EXPECT_LT(worker.start, app.end);
  EXPECT_LT(std::max(base.end, tools.end), std::min(app.start, worker.start));
  remove_images_since(images_before);
}

constexpr std::string_view kFailing =
    "images:\n"
    "  good:\n"
    "    file: good/Dockerfile\n"
    "    context: good\n"
    "    tags: [localhost/e2e-fail/good:1]\n"
    "  bad:\n"
    "    file: bad/Dockerfile\n"
    "    context: bad\n"
    "    tags: [localhost/e2e-fail/bad:1]\n"
    "  after:\n"
    "    file: good/Dockerfile\n"
    "    context: good\n"
    "    tags: [localhost/e2e-fail/after:1]\n"
    "    depends_on: [good]\n"
    "  stale:\n"
    "    file: stale/Dockerfile\n"
    "    context: stale\n"
    "    tags: [localhost/e2e-fail/stale:1]\n"
    "    depends_on: [bad]\n";

TEST(PipelineE2e, AFailingImageWithAndWithoutFailFast) {
  TempDir dir;
  dir.write("KPipeline.yaml", kFailing);
  dir.write("good/Dockerfile", "FROM localhost/busybox\nRUN echo ok > /ok\n");
  dir.write("stale/Dockerfile", "FROM localhost/e2e-fail/bad:1\n");
  const auto containers_before = container_ids();
  const auto images_before = image_ids();
  // bad built once, so that its dependent finds an older image of it.
  dir.write("bad/Dockerfile", "FROM localhost/busybox\nRUN echo old > /old\n");
  ASSERT_EQ(pipeline({"--only", "bad"}, dir.path()).exit_code, 0);
  ASSERT_TRUE(inspect_image("localhost/e2e-fail/bad:1").is_object());
  dir.write("bad/Dockerfile", "FROM localhost/busybox\nRUN exit 3\n");

  // Fail-fast: no wave starts after the failure's, and the summary says
  // what was built, what failed and what was left.
  const auto fast = pipeline({}, dir.path());
  EXPECT_EQ(fast.exit_code, 1);
  EXPECT_TRUE(contains(fast.err, "ERROR [bad] Build failed: ")) << fast.err;
  // Each build's steps as they run, under the image's name.
  EXPECT_TRUE(contains(fast.err, "\n[bad] [1/1] STEP 1/1: RUN exit 3\n"))
      << fast.err;
  EXPECT_TRUE(
      contains(fast.err, "\n[good] [1/1] STEP 1/1: RUN echo ok > /ok\n"))
      << fast.err;
  EXPECT_NE(fast.err.find("Dockerfile:2: RUN exit 3: exit code 3"),
            std::string::npos)
      << fast.err;
  EXPECT_TRUE(std::regex_search(
      fast.out, std::regex("\nPipeline complete in [0-9]+\\.[0-9]s\n"
                           "  Succeeded: 1\n"
                           "  Failed: 1\n"
                           "    bad: Dockerfile:2: RUN exit 3: exit code 3\n"
                           "  Skipped: 2\n"
                           "    after: skipped: not built: the run stopped at "
                           "the first failure [^\n]*\n"
                           "    stale: skipped: needs bad\n")))
      << fast.out;
  EXPECT_TRUE(contains(lines_of(fast.err).back(),
                       "ERROR Pipeline failed with 1 error"));
  EXPECT_TRUE(inspect_image("localhost/e2e-fail/good:1").is_object());
  EXPECT_TRUE(inspect_image("localhost/e2e-fail/after:1").is_null());
  EXPECT_EQ(container_ids(), containers_before);

  // Without it: later waves run, but not the image that needs the failed
  // one, which would be built on the older image; nothing is pushed, and
  // the summary names the failure and the skip.
  const auto slow = pipeline({"--no-fail-fast", "--push"}, dir.path());
  EXPECT_EQ(slow.exit_code, 1);
  EXPECT_TRUE(inspect_image("localhost/e2e-fail/after:1").is_object());
  EXPECT_TRUE(inspect_image("localhost/e2e-fail/stale:1").is_null());
  EXPECT_TRUE(contains(slow.err, "WARN [stale] Skipped: needs bad"))
      << slow.err;
  EXPECT_FALSE(contains(slow.err, "[stale] Build succeeded"));
  EXPECT_FALSE(contains(slow.err, "Pushing"));
  EXPECT_TRUE(std::regex_search(
      slow.out, std::regex("\nPipeline complete in [0-9]+\\.[0-9]s\n"
                           "  Succeeded: 2\n"
                           "  Failed: 1\n"
                           "    bad: Dockerfile:2: RUN exit 3: exit code 3\n"
                           "  Skipped: 1\n"
                           "    stale: skipped: needs bad\n")))
      << slow.out;
  EXPECT_TRUE(contains(lines_of(slow.err).back(),
                       "ERROR Pipeline failed with 1 error"));
  EXPECT_EQ(container_ids(), containers_before);
  remove_images_since(images_before);
}

TEST(PipelineE2e, OnlyTakesDependenciesAlongAndNoDepsUsesTheirImages) {
  TempDir dir;
  dir.write("KPipeline.yaml",
            "vars:\n  V: \"1\"\n"
            "images:\n"
            "  base:\n    file: base/Dockerfile\n    context: base\n"
            "    tags: [\"localhost/e2e-only/base:${V}\"]\n"
            "  app:\n    file: app/Dockerfile\n    context: app\n"
            "    tags: [localhost/e2e-only/app:1]\n    depends_on: [base]\n"
            "  other:\n    file: base/Dockerfile\n    context: base\n"
            "    tags: [localhost/e2e-only/other:1]\n");
  dir.write("base/Dockerfile", "FROM localhost/busybox\nRUN echo base > /b\n");
  dir.write("app/Dockerfile",
            "FROM localhost/e2e-only/base:1\nRUN cat /b > /a\n");
  const auto images_before = image_ids();

  // With --no-deps and no image of base yet: a clear error, nothing built.
  const auto missing = pipeline({"--only", "app", "--no-deps"}, dir.path());
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_TRUE(contains(
      lines_of(missing.err).back(),
      "ERROR Image 'app' needs 'base', which --no-deps leaves out, and no "
      "image of it exists under [\"localhost/e2e-only/base:1\"]"))
      << missing.err;
  EXPECT_EQ(image_ids(), images_before);

  // --only app builds base first, and not other.
  const auto both = pipeline({"--only", "app"}, dir.path());
  ASSERT_EQ(both.exit_code, 0) << both.err;
  EXPECT_TRUE(contains(both.err, "INFO Wave 0: [\"base\"]"));
  EXPECT_TRUE(contains(both.err, "INFO Wave 1: [\"app\"]"));
  EXPECT_EQ(file_in("localhost/e2e-only/app:1", "/a"), "base\n");
  EXPECT_TRUE(inspect_image("localhost/e2e-only/other:1").is_null());

  // Now --no-deps finds base's image and says so once.
  const auto alone = pipeline({"--only", "app", "--no-deps"}, dir.path());
  ASSERT_EQ(alone.exit_code, 0) << alone.err;
  EXPECT_TRUE(contains(alone.err,
                       "INFO Using the existing image localhost/e2e-only/"
                       "base:1 for base (--no-deps)"));
  EXPECT_TRUE(contains(alone.err, "INFO Building 1 image in 1 wave"));
  EXPECT_FALSE(contains(alone.err, "[base]"));

  // A --set variable that nothing uses is a usage error.
  const auto bogus = pipeline({"--set", "BOGUS=1", "--set", "V=2"}, dir.path());
  EXPECT_EQ(bogus.exit_code, 2);
  EXPECT_TRUE(contains(bogus.err, "Unused --set variable 'BOGUS': no "
                                  "tag in the pipeline uses ${BOGUS}"))
      << bogus.err;
  EXPECT_FALSE(contains(bogus.err, "Starting build"));
  remove_images_since(images_before);
}

TEST(PipelineE2e, ManifestsRefusedBeforeAnyBuild) {
  struct Case {
    std::string name;
    std::string manifest;
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {"cycle",
       "images:\n  a:\n    file: Dockerfile\n    depends_on: [b]\n"
       "  b:\n    file: Dockerfile\n    depends_on: [a]\n",
       {},
       "Circular dependency detected in multi-stage build: [\"a\", \"b\"]"},
      {"unknown dependency",
       "images:\n  app:\n    file: Dockerfile\n    depends_on: [base]\n",
       {},
       "Invalid instruction 'pipeline': Image 'app' depends on unknown image "
       "'base'"},
      {"--only matching nothing",
       "images:\n  app:\n    file: Dockerfile\n",
       {"--only", "ghost"},
       "No images match --only filter: ghost"},
  };
  const auto images_before = image_ids();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("orvane-pipeline.yaml", c.manifest);
    dir.write("Dockerfile", "FROM localhost/busybox\n");
    const auto r = pipeline(c.args, dir.path());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(contains(lines_of(r.err).back(), "ERROR " + c.error)) << r.err;
    EXPECT_FALSE(contains(r.err, "Starting build"));
  }
  EXPECT_EQ(image_ids(), images_before);
}

TEST(PipelineE2e, FiftyImagesInOneWave) {
  constexpr int kImages = 50;
  TempDir dir;
  std::string manifest = "images:\n";
  std::vector<std::string> tags;
  for (int i = 0; i < kImages; ++i) {
    const std::string name = "img" + std::to_string(i);
    tags.push_back("localhost/e2e-many/" + name + ":1");
    manifest += "  " + name + ":\n    file: Dockerfile\n    tags: [" +
                tags.back() + "]\n";
  }
  dir.write("KPipeline.yaml", manifest);
  dir.write("Dockerfile", "FROM scratch\nLABEL e2e=many\n");
  const auto containers_before = container_ids();
  const auto images_before = image_ids();

  const auto r = pipeline({}, dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, "INFO Building 50 images in 1 wave"));
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex("\nPipeline complete in [0-9]+\\.[0-9]s\n"
                        "  Succeeded: 50\n$")));
  // Every line whole: a log line, a build's progress line under its
  // image's name, or a line of the summary.
  const std::regex log_line(
      "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{6}Z +"
      "(TRACE|DEBUG|INFO|WARN|ERROR) [^\n]*"
      "|\\[img[0-9]+\\] (==> Stage 1: unnamed \\(scratch\\)|"
      "\\[1/1\\] STEP 1/1: LABEL e2e=many|  Stage 1 complete|"
      "     \\[cached\\])");
  std::set<std::string> succeeded;
  const std::regex success(".* INFO \\[(img[0-9]+)\\] Build succeeded: .*");
  for (const auto& line : lines_of(r.err + r.out)) {
    std::smatch m;
    if (std::regex_match(line, m, success)) {
      succeeded.insert(m[1]);
      continue;
    }
    EXPECT_TRUE(std::regex_match(line, log_line) || line.empty() ||
                line.starts_with("Pipeline complete in ") ||
                line == "  Succeeded: 50")
        << "torn line: " << line;
  }
  EXPECT_EQ(succeeded.size(), static_cast<std::size_t>(kImages));
  for (const auto& tag : tags) {
    EXPECT_TRUE(inspect_image(tag).is_object()) << tag << " missing";
  }
  EXPECT_EQ(container_ids(), containers_before);
  remove_images_since(images_before);
}

// Lets a RUN blocked reading the FIFO `gate` (in its context) go on: opens
// it for writing once the reader is there and closes it at once.
bool open_gate(const fs::path& gate) {
  for (int tries = 0; tries < 1200; ++tries) {
    const int fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The full-screen display: a row per image while the run goes on, then the
// summary and the failed image's step on the normal screen; after q the run
// goes on in plain lines.
TEST(PipelineE2e, FullScreenDisplayOnARealTerminal) {
  ASSERT_EQ(orvane_test::run_command({"tmux", "-V"}).status, 0);
  using orvane_test::has;
  const TempDir dir;
  // first waits for the test at its gate, after a line it prints; bad fails
  // at once beside it; second needs first.
  const std::string pipeline_file =
      "defaults: {no_cache: true}\n"
      "images:\n"
      "  first:\n"
      "    {file: first/Dockerfile, context: first, tags: [e2e-pipetui/first:1]}\n"
      "  bad: {file: bad/Dockerfile, context: bad, tags: [e2e-pipetui/bad:1]}\n"
      "  second:\n"
      "    file: second/Dockerfile\n"
      "    context: second\n"
      "    tags: [e2e-pipetui/second:1]\n"
      "    depends_on: [first]\n";
  for (const char* run : {"failing", "good"}) {
    const fs::path root = dir.path() / run;
    std::string file = pipeline_file;
    if (std::string(run) == "good") {
      file.erase(file.find("  bad:"), file.find("  second:") - file.find("  bad:"));
    }
    dir.write(std::string(run) + "/KPipeline.yaml", file);
    dir.write(std::string(run) + "/first/Dockerfile",
              "FROM localhost/busybox\n"
              "RUN --mount=type=bind,target=/ctx "
              "echo first-$((6*7)) && cat /ctx/gate\n");
    ASSERT_EQ(::mkfifo((root / "first" / "gate").c_str(), 0600), 0);
    dir.write(std::string(run) + "/bad/Dockerfile",
              "FROM localhost/busybox\nRUN echo why-$((6*7)) && exit 3\n");
    dir.write(std::string(run) + "/second/Dockerfile",
              "FROM localhost/busybox\nRUN echo second > /second\n");
  }
  const auto containers_before = container_ids();
  const auto images_before = image_ids();
  const auto script = dir.write(
      "session.sh",
      "echo 'shell ready'\ncd '" + (dir.path() / "failing").string() +
          "'\nNO_COLOR=1 '" + env("ORVANE_BUILD") +
          "' pipeline\necho \"failing run exited $?\"\nread go\ncd '" +
          (dir.path() / "good").string() + "'\nNO_COLOR=1 '" +
          env("ORVANE_BUILD") +
          "' pipeline --tui\necho \"good run exited $?\"\nexec cat\n");
  const orvane_test::TmuxSession tmux((dir.path() / "tmux.sock").string());
  ASSERT_TRUE(tmux.start(120, 40, "sh " + script.string()));

  // Mid-run: bad has failed, so fail-fast will not start second's wave.
  std::string screen = tmux.wait_for(
      [](const std::string& s) {
        return has(s, "first-42") && has(s, "failed");
      },
      "first running beside the failed bad", 240);
  EXPECT_TRUE(std::regex_search(
      screen, std::regex(R"(▶ first +wave 1 +building +\d+s +STEP 1/1: RUN)")))
      << screen;
  EXPECT_TRUE(std::regex_search(
      screen, std::regex(R"(bad +wave 1 +failed +\d+s +STEP 1/1: RUN echo)")))
      << screen;
  EXPECT_TRUE(std::regex_search(
      screen,
      std::regex(R"(second +wave 2 +skipped +the run stopped at the first)")))
      << screen;
  EXPECT_TRUE(has(screen, "Output: first")) << screen;
  EXPECT_EQ(tmux.format("#{alternate_on}"), "1\n");
  ASSERT_TRUE(open_gate(dir.path() / "failing" / "first" / "gate"));

  // The display closes by itself: the summary and bad's failed step stay.
  screen = tmux.wait_for(
      [](const std::string& s) { return has(s, "failing run exited"); },
      "the failing run to end", 240);
  EXPECT_TRUE(has(screen, "failing run exited 1")) << screen;
  EXPECT_FALSE(has(screen, "Images ")) << screen;
  EXPECT_TRUE(has(screen, "[bad] [1/1] STEP 1/1: RUN echo why-$((6*7)) && exit 3"))
      << screen;
  const std::size_t why = screen.find("[bad]      why-42");
  ASSERT_NE(why, std::string::npos) << screen;
  EXPECT_EQ(screen.find("why-42", why + 17), std::string::npos) << screen;
  EXPECT_TRUE(has(screen, "  Succeeded: 1")) << screen;
  EXPECT_TRUE(has(screen, "  Failed: 1")) << screen;
  EXPECT_TRUE(has(screen, "    second: skipped: not built")) << screen;

  // q: plain lines from then on, and the run goes on to its end.
  tmux.keys("Enter");  // the script waits for it before the next run
  tmux.wait_for([](const std::string& s) { return has(s, "Output: first"); },
                "the second run's display", 240);
  tmux.keys("q");
  tmux.wait_for([](const std::string& s) { return !has(s, "Output: first"); },
                "the display to close");
  ASSERT_TRUE(open_gate(dir.path() / "good" / "first" / "gate"));
  screen = tmux.wait_for_text("good run exited", 240);
  EXPECT_TRUE(has(screen, "good run exited 0")) << screen;
  EXPECT_TRUE(has(screen, "[second] [1/1] STEP 1/1: RUN echo second > /second"))
      << screen;
  EXPECT_TRUE(has(screen, "  Succeeded: 2")) << screen;
  EXPECT_EQ(tmux.format("#{alternate_on}"), "0\n");
  EXPECT_EQ(tmux.format("#{cursor_flag}"), "1\n");
  EXPECT_EQ(container_ids(), containers_before);
  remove_images_since(images_before);
}

}  // namespace
}  // namespace orvane_e2e
