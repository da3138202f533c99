/*
 * Runs real child programs through ChildProcess and checks what they see and what comes back:
 * standard input, arguments, environment, signal state, exit status and captured output. Most
 * tests go through run(), which spawns, drains both streams into a Collected receiver with
 * communicate(), and returns the pid so reaped() can check that the child was waited for. The
 * cancellation tests pass communicate() a Cancellation and call cancel() either from the output
 * callback or from another thread.
 */
#include "builder/buildah/process.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include "builder/buildah/cancellation.hpp"
#include "support/temp_dir.hpp"

namespace orvane_builder::buildah {
namespace {

// Appends each chunk to the string for its stream, then calls on_chunk if it is set, so a test can
// act on the child's first output.
struct Collected : OutputReceiver {
  std::string out;
  std::string err;
  std::function<void(std::string_view)> on_chunk;
  void on_output(Stream stream, std::string_view chunk) override {
    (stream == Stream::out ? out : err).append(chunk);
    if (on_chunk) {
      on_chunk(chunk);
    }
  }
  // Any read error fails the running test.
  void on_read_error(Stream, const OsError&) override { ADD_FAILURE(); }
};

struct Ran {
  pid_t pid = -1;
  Result<int> status;
  std::string out;
  std::string err;
};

Ran run(const std::string& program, const std::vector<std::string>& args,
        const SpawnOptions& options = {}) {
  // A spawn failure is recorded as a test failure and still returns a Ran, with pid -1 and an
  // IoError status, so the caller can go on.
  auto child = ChildProcess::spawn(program, args, options);
  EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().message);
  if (!child) {
    return {-1, fail(IoError{child.error()}), "", ""};
  }
  Collected c;
  auto status = child->communicate(c);
  return {child->pid(), std::move(status), c.out, c.err};
}

// Whether `pid` is gone for good: not running and not a zombie of ours.
bool reaped(pid_t pid) {
  // errno is cleared so that the ECHILD test reads this call's error. ECHILD means the pid is no
  // longer a child of this process, so it has been reaped.
  errno = 0;
  return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

TEST(Process, ChildrenReadNothingFromOurStandardInput) {
  // readlink names the child's fd 0 and cat shows that nothing can be read from it, so the
  // parent's own standard input never reaches the child.
  const auto r = run("/bin/sh", {"-c", "readlink /proc/self/fd/0; cat; echo eof"});
  EXPECT_EQ(r.out, "/dev/null\neof\n");
}

// Given input is the child's whole standard input, up to the limit; one
// byte more is refused before anything starts.
TEST(Process, InputIsTheChildsWholeStandardInput) {
  SpawnOptions options;
  // kMaxInput - 1 bytes plus a newline is exactly kMaxInput bytes, so wc -c prints kMaxInput and
  // cat then finds nothing left.
  options.input = std::string(kMaxInput - 1, 'x') + "\n";
  const auto r = run("/bin/sh", {"-c", "wc -c; cat; echo eof"}, options);
  EXPECT_EQ(r.out, std::to_string(kMaxInput) + "\neof\n");

  // One byte over the limit makes spawn fail with EFBIG.
  options.input = std::string(kMaxInput + 1, 'x');
  const auto refused = ChildProcess::spawn("/bin/cat", {}, options);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, EFBIG);
}

TEST(Process, ExitCodeFromStatus) {
  struct Case {
    int status;
    int expected;
  };
  // W_EXITCODE(code, sig) builds a wait status. A normal exit gives its code from 0 to 255, and
  // death by a signal, with or without the core flag, gives -1.
  const Case cases[] = {
      {W_EXITCODE(0, 0), 0},
      {W_EXITCODE(3, 0), 3},
      {W_EXITCODE(255, 0), 255},
      {W_EXITCODE(0, SIGKILL), -1},
      {W_EXITCODE(0, SIGSEGV) | WCOREFLAG, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(exit_code_from_status(c.status), c.expected);
  }
}

TEST(Process, FindProgramSearchesEachDirectory) {
  orvane_test::TempDir dir;
  const auto a = dir.path() / "a";
  const auto b = dir.path() / "b";
  dir.write("a/tool", "not executable");
  dir.write("b/tool", "#!/bin/sh\n");
  ::chmod((b / "tool").c_str(), 0755);
  std::filesystem::create_directories(a / "dir-tool");
  const std::string path = a.string() + ":" + b.string();

  EXPECT_EQ(find_program("tool", path).value(), (b / "tool").string());
  EXPECT_EQ(find_program("./x/y", path).value(), "./x/y");  // a path is kept
  // A directory that has the program's name is not a match.
  EXPECT_EQ(find_program("dir-tool", path).error().code, ENOENT);
  // When the only candidate is not executable, the error is EACCES rather than ENOENT.
  EXPECT_EQ(find_program("tool", a.string()).error().code, EACCES);
  EXPECT_EQ(find_program("", path).error().code, ENOENT);
}

TEST(Process, ArgumentsAndEnvironmentReachTheChildUnchanged) {
  ::setenv("ORVANE_TEST_INHERITED", "kept", 1);
  ::setenv("ORVANE_TEST_REPLACED", "old", 1);
  SpawnOptions options;
  options.env.set("ORVANE_TEST_REPLACED", "new");
  options.env.set("ORVANE_TEST_ADDED", "a b");
  // Each value would change if it passed through a shell: blanks, an empty string, quotes,
  // expansion and command characters, a newline and a glob. printf wraps every argument in
  // brackets, so any split or loss shows.
  const std::vector<std::string> tricky = {"two words",    "",     "'\"",
                                           "$HOME;`id`|x", "a\nb", "*"};
  // The "sh" after the script becomes $0, so the tricky values are $1 onward.
  std::vector<std::string> args = {
      "-c", "printf '[%s]' \"$@\"; echo; env | grep ^ORVANE_TEST_ | sort",
      "sh"};
  args.insert(args.end(), tricky.begin(), tricky.end());
  const Ran r = run("sh", args, options);
  ASSERT_TRUE(r.status.has_value());
  // Inherited variables pass through, and set() both overrides an inherited value and adds a new
  // one; sort fixes the order of the lines.
  EXPECT_EQ(r.out,
            "[two words][]['\"][$HOME;`id`|x][a\nb][*]\n"
            "ORVANE_TEST_ADDED=a b\n"
            "ORVANE_TEST_INHERITED=kept\n"
            "ORVANE_TEST_REPLACED=new\n");
  ::unsetenv("ORVANE_TEST_INHERITED");
  ::unsetenv("ORVANE_TEST_REPLACED");
}

TEST(Process, SpawnFailuresAreErrors) {
  orvane_test::TempDir dir;
  const auto plain = dir.write("plain", "echo hi\n");
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    int code;
  };
  // A NUL cannot travel inside a C-string argument, so spawn refuses it with EINVAL.
  const Case cases[] = {
      {"missing", (dir.path() / "missing").string(), {}, ENOENT},
      {"directory", dir.path().string(), {}, EACCES},
      {"not executable", plain.string(), {}, EACCES},
      {"NUL in an argument", "/bin/true", {std::string("a\0b", 3)}, EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = ChildProcess::spawn(c.program, c.args);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().code, c.code);
  }
}

TEST(Process, ChildStartsWithDefaultSignalsAndEmptyMask) {
  // The parent blocks SIGTERM and ignores SIGINT while it spawns, yet the child must start with
  // nothing blocked and none of the standard signals ignored.
  sigset_t block, previous;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &previous), 0);
  auto* old_int = std::signal(SIGINT, SIG_IGN);
  const Ran r = run("grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"});
  // The parent's signal state is restored before any ASSERT returns early, so a failure cannot
  // leave it changed for later tests.
  std::signal(SIGINT, old_int);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_TRUE(r.status.has_value());
  // glibc keeps its two internal real-time signals (32, 33) ignored in every
  // child it spawns; the standard signals 1-31 are what matter.
  const std::size_t ign = r.out.find("SigIgn:\t");
  ASSERT_EQ(r.out.substr(0, ign), "SigBlk:\t0000000000000000\n");
  // Adding 8 skips "SigIgn:\t" to reach the hex mask. In that mask, bit n-1 stands for signal n,
  // so 0x7fffffff covers signals 1 to 31.
  const auto ignored = std::strtoull(r.out.c_str() + ign + 8, nullptr, 16);
  EXPECT_EQ(ignored & 0x7fffffffu, 0u) << r.out;
}

TEST(Process, StatusOfExitAndSignal) {
  const Ran exited = run("sh", {"-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(exited.status.has_value());
  EXPECT_EQ(exit_code_from_status(*exited.status), 3);
  EXPECT_EQ(exited.out, "out\n");
  EXPECT_EQ(exited.err, "err\n");
  // Once communicate() has returned the status, the child must already be reaped.
  EXPECT_TRUE(reaped(exited.pid));

  // The shell kills itself with SIGKILL, so there is no exit code and -1 is expected.
  const Ran killed = run("sh", {"-c", "kill -KILL $$"});
  ASSERT_TRUE(killed.status.has_value());
  EXPECT_EQ(exit_code_from_status(*killed.status), -1);
}

TEST(Process, DiscardedOutputGoesNowhere) {
  SpawnOptions options;
  // Only stderr is discarded; stdout still reaches the receiver.
  options.stderr_mode = OutputMode::discard;
  const Ran r = run("sh", {"-c", "echo out; echo err >&2"}, options);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "");
}

TEST(Process, ForgottenChildIsKilledAndReaped) {
  // The ChildProcess leaves scope without communicate(), so destroying it has to kill and reap the
  // 30-second sleep.
  pid_t pid = -1;
  {
    auto child = ChildProcess::spawn("sleep", {"30"});
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
  }
  EXPECT_TRUE(reaped(pid));
}

TEST(Process, CancellationStopsTheChild) {
  struct Case {
    const char* name;
    const char* script;
  };
  // The three ways a child can respond: it exits on SIGTERM; it ignores SIGTERM, so only the kill
  // after the grace passed to Cancellation::create ends it; or it closes stdout and stderr, so no
  // more output arrives while it keeps running.
  const Case cases[] = {
      {"exits on SIGTERM", "echo ready; exec sleep 30"},
      {"ignores SIGTERM, killed after the grace",
       "trap '' TERM; echo ready; exec sleep 30"},
      {"closed its pipes", "echo ready; exec >&- 2>&-; exec sleep 30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cancellation = Cancellation::create(std::chrono::milliseconds(100));
    ASSERT_TRUE(cancellation.has_value());
    auto child = ChildProcess::spawn("sh", {"-c", c.script});
    ASSERT_TRUE(child.has_value());
    Collected receiver;
    // Cancelling on the "ready" chunk makes sure the child is running when cancellation hits, and
    // SIGINT is the signal that must come back inside Interrupted.
    receiver.on_chunk = [&](std::string_view) {
      (*cancellation)->cancel(SIGINT);
    };
    auto status = child->communicate(receiver, cancellation->get());
    ASSERT_FALSE(status.has_value());
    ASSERT_TRUE(status.error().is<Interrupted>()) << status.error().display();
    EXPECT_EQ(status.error().get_if<Interrupted>()->signal, SIGINT);
    EXPECT_TRUE(reaped(child->pid()));
  }
}

TEST(Process, CancellationFromAnotherThread) {
  auto cancellation = Cancellation::create(std::chrono::milliseconds(100));
  ASSERT_TRUE(cancellation.has_value());
  auto child = ChildProcess::spawn("sleep", {"30"});
  ASSERT_TRUE(child.has_value());
  // cancel() runs on another thread while communicate() waits on a silent sleep, so the
  // cancellation has to wake the wait with no output to trigger it.
  std::thread canceller([&] { (*cancellation)->cancel(SIGTERM); });
  Collected receiver;
  auto status = child->communicate(receiver, cancellation->get());
  canceller.join();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().get_if<Interrupted>()->signal, SIGTERM);
  // The first signal wins.
  (*cancellation)->cancel(SIGINT);
  EXPECT_EQ((*cancellation)->signal(), SIGTERM);
}

}  // namespace
}  // namespace orvane_builder::buildah
