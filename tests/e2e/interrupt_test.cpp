// Interrupts end to end: the real binary and the real buildah, stopped by
// SIGINT or SIGTERM while a RUN step is running. The storage must hold the
// same containers and images afterwards as before.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "e2e_support.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux.hpp"

namespace orvane_e2e {
namespace {

namespace fs = std::filesystem;
using orvane_test::TempDir;

// The first stage leaves an intermediate image; the second sleeps in RUN
// after a line the test waits for ($((6*7)) keeps the instruction text,
// shown before the step, from matching).
constexpr const char* kSleepingBuild =
    "FROM localhost/busybox AS first\n"
    "RUN echo one > /one\n"
    "FROM first\n"
    "RUN echo step-$((6*7)) && sleep 60\n";

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The storage as it was when the object was made, compared on demand. The
// layer cache entries of steps that finished before the signal stay, as
// they would after a failure: a later build starts from them.
class StorageSnapshot {
 public:
  StorageSnapshot() : containers_(container_ids()), images_(image_ids()) {}
  void expect_unchanged() const {
    EXPECT_EQ(container_ids(), containers_);
    const auto images_now = image_ids();
    for (const auto& id : images_) {
      EXPECT_TRUE(images_now.contains(id)) << "image removed: " << id;
    }
    EXPECT_EQ(garbage_since(images_, {}), std::set<std::string>{});
    prune_cache();
  }

 private:
  std::set<std::string> containers_;
  std::set<std::string> images_;
};

TEST(Interrupts, ASignalDuringARunStepStopsItAndLeavesNothingBehind) {
  TempDir context;
  context.write("Dockerfile", kSleepingBuild);
  struct Case {
    const char* name;
    int signal;
    int status;
  };
  for (const Case c :
       {Case{"SIGINT", SIGINT, 130}, Case{"SIGTERM", SIGTERM, 143}}) {
    SCOPED_TRACE(c.name);
    const StorageSnapshot before;
    RunningProcess build({"env", "NO_COLOR=1", env("ORVANE_BUILD"), "build",
                          "--no-tui", context.path().string()});
    ASSERT_TRUE(build.started());
    ASSERT_TRUE(build.wait_for_line("     step-42"));
    build.send(c.signal);
    const auto r = build.finish();
    EXPECT_EQ(r.exit_code, c.status) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "ERROR Build failed: Interrupted by signal " +
                                    std::to_string(c.signal)))
        << r.err;
    before.expect_unchanged();
  }
}

TEST(Interrupts, StagesBuiltAtOnceAreAllStopped) {
  // Two builder stages, each telling the test through a FIFO that it runs.
  TempDir context;
  context.write("Dockerfile",
                "FROM localhost/busybox AS a\n"
                "RUN --mount=type=bind,target=/ctx "
                "echo go > /ctx/a && sleep 60\n"
                "FROM localhost/busybox AS b\n"
                "RUN --mount=type=bind,target=/ctx "
                "echo go > /ctx/b && sleep 60\n"
                "FROM localhost/busybox\n"
                "COPY --from=a /etc/passwd /a\n"
                "COPY --from=b /etc/passwd /b\n");
  for (const char* fifo : {"a", "b"}) {
    ASSERT_EQ(::mkfifo((context.path() / fifo).c_str(), 0600), 0);
  }
  const StorageSnapshot before;
  RunningProcess build({"env", "NO_COLOR=1", env("ORVANE_BUILD"), "build",
                        "--no-tui", "--jobs", "2", context.path().string()});
  ASSERT_TRUE(build.started());
  ASSERT_TRUE(build.wait_for_fifo(context.path() / "a"));
  ASSERT_TRUE(build.wait_for_fifo(context.path() / "b"));
  build.send(SIGINT);
  const auto r = build.finish();
  EXPECT_EQ(r.exit_code, 130) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, "ERROR Build failed: Interrupted by signal 2"))
      << r.err;
  before.expect_unchanged();
}

TEST(Interrupts, TheFullScreenDisplayGivesTheTerminalBack) {
  ASSERT_EQ(orvane_test::run_command({"tmux", "-V"}).status, 0);
  enum class Stop { sigterm, ctrl_c, q_then_ctrl_c };
  struct Case {
    const char* name;
    Stop stop;
    int status;
  };
  for (const Case c : {Case{"SIGTERM while shown", Stop::sigterm, 143},
                       Case{"Ctrl-C while shown", Stop::ctrl_c, 130},
                       Case{"Ctrl-C after q", Stop::q_then_ctrl_c, 130}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("ctx/Dockerfile", kSleepingBuild);
    const fs::path pid_file = dir.path() / "pid";
    const fs::path log = dir.path() / "out.log";
    // The shell survives Ctrl-C to report the exit status; its trap is not
    // inherited by the build.
    const auto script =
        dir.write("session.sh",
                  "trap 'echo interrupted' INT\necho 'shell ready'\n"
                  "sh -c 'echo $$ > \"" +
                      pid_file.string() + "\"; exec env NO_COLOR=1 \"" +
                      env("ORVANE_BUILD") + "\" build --tui \"" +
                      (dir.path() / "ctx").string() + "\"' > '" + log.string() +
                      "'\necho \"build exited $?\"\nexec cat\n");
    const StorageSnapshot before;
    const orvane_test::TmuxSession tmux((dir.path() / "tmux.sock").string());
    ASSERT_TRUE(tmux.start(100, 30, "sh " + script.string()));
    tmux.wait_for_text("step-42", 120);
    EXPECT_EQ(tmux.format("#{alternate_on}"), "1\n");

    if (c.stop == Stop::ctrl_c) {
      // Raw mode makes Ctrl-C a key; the display turns it into the signal.
      tmux.keys("C-c");
    } else if (c.stop == Stop::q_then_ctrl_c) {
      // q leaves the display for plain output; the build goes on.
      tmux.keys("q");
      tmux.wait_for(
          [](const std::string& s) {
            return orvane_test::has(s, "shell ready") &&
                   !orvane_test::has(s, "step-42");
          },
          "the display to close");
      // The build goes on; Ctrl-C now reaches the whole process group,
      // buildah included.
      tmux.keys("C-c");
    } else {
      std::ifstream in(pid_file);
      pid_t pid = 0;
      in >> pid;
      ASSERT_GT(pid, 0);
      ASSERT_EQ(::kill(pid, SIGTERM), 0);
    }
    const std::string screen = tmux.wait_for_text("build exited", 120);
    EXPECT_TRUE(
        orvane_test::has(screen, "build exited " + std::to_string(c.status)))
        << screen;
    EXPECT_EQ(tmux.format("#{alternate_on}"), "0\n");
    EXPECT_EQ(tmux.format("#{cursor_flag}"), "1\n");
    // The failure is logged on standard error, the terminal.
    EXPECT_TRUE(contains(screen, "ERROR Build failed: Interrupted by signal"))
        << screen;
    std::ifstream in(log);
    std::stringstream read;
    read << in.rdbuf();
    EXPECT_EQ(read.str(), "") << "standard output holds only results";
    before.expect_unchanged();
  }
}

TEST(Interrupts, APipelineInterruptedMidWaveLeavesNothingBehind) {
  TempDir dir;
  dir.write(
      "KPipeline.yaml",
      "images:\n"
      "  one: {file: one/Dockerfile, context: one, tags: [e2e-int/one:1]}\n"
      "  two: {file: two/Dockerfile, context: two, tags: [e2e-int/two:1]}\n"
      "  later:\n"
      "    file: one/Dockerfile\n"
      "    context: one\n"
      "    depends_on: [one]\n");
  // Each RUN tells the test through a FIFO in its context that it runs.
  for (const char* image : {"one", "two"}) {
    const fs::path context = dir.path() / image;
    dir.write(std::string(image) + "/Dockerfile",
              "FROM localhost/busybox AS base\n"
              "RUN echo base > /base\n"
              "FROM base\n"
              "RUN --mount=type=bind,target=/ctx "
              "echo go > /ctx/started && sleep 60\n");
    ASSERT_EQ(::mkfifo((context / "started").c_str(), 0600), 0);
  }
  const StorageSnapshot before;
  RunningProcess run({"env", "NO_COLOR=1", env("ORVANE_BUILD"), "pipeline"},
                     dir.path());
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.wait_for_fifo(dir.path() / "one" / "started"));
  ASSERT_TRUE(run.wait_for_fifo(dir.path() / "two" / "started"));
  run.send(SIGINT);
  const auto r = run.finish();
  EXPECT_EQ(r.exit_code, 130) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, "ERROR Interrupted by signal 2")) << r.err;
  EXPECT_FALSE(contains(r.err, "Wave 1")) << r.err;
  EXPECT_FALSE(contains(r.out, "Pipeline complete")) << r.out;
  before.expect_unchanged();
}

// Ctrl-C in the full-screen pipeline display cancels the whole run, as in
// plain mode: status 130, the terminal given back, nothing left behind.
TEST(Interrupts, CtrlCInThePipelineDisplayCancelsTheRun) {
  ASSERT_EQ(orvane_test::run_command({"tmux", "-V"}).status, 0);
  TempDir dir;
  dir.write("KPipeline.yaml",
            "images:\n"
            "  one: {file: one/Dockerfile, context: one, tags: [e2e-int/one:1]}\n"
            "  two: {file: two/Dockerfile, context: two, tags: [e2e-int/two:1]}\n"
            "  later:\n"
            "    file: two/Dockerfile\n"
            "    context: two\n"
            "    depends_on: [one]\n");
  dir.write("one/Dockerfile", kSleepingBuild);
  dir.write("two/Dockerfile",
            "FROM localhost/busybox\nRUN echo two-$((6*7)) && sleep 60\n");
  const fs::path log = dir.path() / "out.log";
  const auto script = dir.write(
      "session.sh", "trap 'echo interrupted' INT\necho 'shell ready'\ncd '" +
                        dir.path().string() + "'\nenv NO_COLOR=1 '" +
                        env("ORVANE_BUILD") + "' pipeline --tui > '" +
                        log.string() +
                        "'\necho \"pipeline exited $?\"\nexec cat\n");
  const StorageSnapshot before;
  const orvane_test::TmuxSession tmux((dir.path() / "tmux.sock").string());
  ASSERT_TRUE(tmux.start(100, 30, "sh " + script.string()));
  // Both builds of the first wave run; the one shown has printed its line.
  tmux.wait_for(
      [](const std::string& s) {
        return orvane_test::has(s, "step-42") &&
               orvane_test::has(s, "Output: one");
      },
      "the first wave running", 120);
  tmux.keys("j");
  tmux.wait_for_text("two-42", 120);
  EXPECT_EQ(tmux.format("#{alternate_on}"), "1\n");
  tmux.keys("C-c");
  const std::string screen = tmux.wait_for_text("pipeline exited", 120);
  EXPECT_TRUE(orvane_test::has(screen, "pipeline exited 130")) << screen;
  EXPECT_TRUE(contains(screen, "ERROR Interrupted by signal 2")) << screen;
  EXPECT_FALSE(contains(screen, "Wave 1")) << screen;
  EXPECT_EQ(tmux.format("#{alternate_on}"), "0\n");
  EXPECT_EQ(tmux.format("#{cursor_flag}"), "1\n");
  std::ifstream in(log);
  std::stringstream read;
  read << in.rdbuf();
  EXPECT_EQ(read.str(), "") << "no summary after an interrupt";
  before.expect_unchanged();
}

}  // namespace
}  // namespace orvane_e2e
