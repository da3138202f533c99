/*
 * Runs BuildahExecutor against /bin/sh, a fake-buildah fixture script and, when it is installed,
 * the real buildah. With /bin/sh as the program, a command named "-c" plus a script argument makes
 * the child "sh -c script", so each test can script its output, exit code and timing. The tests
 * cover captured output, debug logging and checked errors, retry after a memfd sealing failure,
 * secret masking, spawn failure, line streaming, global storage flags, descriptor and child
 * cleanup, cancellation, and discovery through create.
 */
#include "builder/buildah/executor.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "builder/log.hpp"
#include "builder/text.hpp"
#include "support/captured_log.hpp"
#include "support/buildah_storage.hpp"
#include "support/temp_dir.hpp"

namespace orvane_builder::buildah {
namespace {

// ORVANE_SOURCE_DIR is a compile-time string literal, so the path is built by literal
// concatenation.
const std::string kFakeBuildah =
    ORVANE_SOURCE_DIR "/tests/fixtures/fake-buildah";

using Event = orvane_test::LogEvent;
using orvane_test::CapturedLog;

// The command's name "-c" becomes the first argument to the executor's program, which is why
// checked errors print "buildah -c ...".
BuildahCommand shell(std::string script) {
  return BuildahCommand("-c").arg(std::move(script));
}

// Records one streaming callback call; the defaulted == lets a whole vector of calls be compared
// at once.
struct Line {
  std::string text;
  bool is_stderr;
  friend bool operator==(const Line&, const Line&) = default;
};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Counts the entries in /proc/self/fd, skipping "." and "..". The descriptor opendir holds is
// counted each time, so two counts taken this way stay comparable.
std::size_t open_descriptors() {
  std::size_t n = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dirent* entry = ::readdir(dir)) {
    n += entry->d_name[0] != '.';
  }
  ::closedir(dir);
  return n;
}

// A zero exit gives empty text on both streams, and the invalid byte \377 comes back as the UTF-8
// replacement character.
TEST(BuildahExecutor, ExecuteCapturesBothStreamsAndTheExitCode) {
  BuildahExecutor executor("/bin/sh");
  auto quiet = executor.execute(shell("exit 0"));
  ASSERT_TRUE(quiet.has_value());
  EXPECT_EQ(*quiet, (CommandOutput{"", "", 0}));

  auto both = executor.execute(shell("echo out; printf 'bad\\377' >&2"));
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(*both, (CommandOutput{"out\n", "bad\xEF\xBF\xBD", 0}));

  // The shell kills itself with SIGKILL. A death by signal is still returned as output, with
  // exit_code -1, not as an error.
  auto killed = executor.execute(shell("kill -KILL $$"));
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(killed->exit_code, -1);
}

// execute treats a non-zero exit as a normal result and only logs it at debug with the stderr
// text. execute_checked turns the same run into an error that shows the printed command, the exit
// code and stderr.
TEST(BuildahExecutor, NonZeroExit) {
  BuildahExecutor executor("/bin/sh");
  {
    CapturedLog log;
    auto output = executor.execute(shell("echo boom >&2; exit 3"));
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(*output, (CommandOutput{"", "boom\n", 3}));
    ASSERT_FALSE(log.events().empty());
    EXPECT_EQ(log.events().back().level, log::Level::debug);
    EXPECT_TRUE(log.events().back().message.ends_with(
        "Buildah command failed with exit code 3: boom"))
        << log.events().back().message;
  }
  auto checked = executor.execute_checked(shell("echo boom >&2; exit 3"));
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().display(),
            "Buildah execution failed: buildah -c \"echo boom >&2; exit 3\" "
            "(exit code 3): "
            "boom\n");

  auto ok = executor.execute_checked(shell("echo fine"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->stdout_text, "fine\n");
}

// Each run appends a line to count. Runs 1 and 2 see 1 and 2 lines, print the sealing message and
// exit 1; run 3 sees 3 > 2 and prints "ran". The executor must retry that failure, logging one
// warning each time, which gives two warnings.
TEST(BuildahExecutor, AStartThatFailedSealingItsCopyIsTriedAgain) {
  orvane_test::TempDir dir;
  const std::string count = (dir.path() / "count").string();
  // Fails to start twice, then runs; a command's own failure is not retried.
  const std::string script =
      "echo x >> " + count + "; [ $(wc -l < " + count +
      ") -gt 2 ] && { echo ran; exit 0; }; "
      "echo 'Close_Fd sealing memfd copy: Device or resource busy' >&2; exit 1";
  BuildahExecutor executor("/bin/sh");
  CapturedLog log;
  const auto ran = executor.execute(shell(script));
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(*ran, (CommandOutput{"ran\n", "", 0}));
  const auto events = log.events();
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const Event& e) {
                            return e.level == log::Level::warn;
                          }),
            2);

  // Deleting the counter replays the same two failures for the streaming path, which must also
  // retry and end with the successful run's "ran".
  std::filesystem::remove(count);
  std::vector<std::string> lines;
  const auto streamed = executor.execute_streaming(
      shell(script), [&](std::string_view line, bool) {
        lines.emplace_back(line);
      });
  ASSERT_TRUE(streamed.has_value());
  EXPECT_EQ(streamed->exit_code, 0);
  EXPECT_EQ(lines.back(), "ran");

  // This failure lacks the sealing message, so it runs once. The file therefore holds the three
  // streaming runs plus this one.
  const auto failed = executor.execute(shell("echo x >> " + count +
                                             "; echo boom >&2; exit 3"));
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->exit_code, 3);
  EXPECT_EQ(read_file(count), "x\nx\nx\nx\n");  // three before, one here
}

// Both messages carry a span prefix named execute, with cmd set to the debug dump and command set
// to the printed line. Exactly these two events are expected: debug, then trace.
TEST(BuildahExecutor, ExecuteLogsInsideTheExecuteSpan) {
  BuildahExecutor executor("/bin/true");
  CapturedLog log;
  ASSERT_TRUE(executor.execute(BuildahCommand::rm("c1")).has_value());
  const std::string span =
      R"(execute{cmd=BuildahCommand { program: "buildah", args: ["rm", "c1"], env: {} } )"
      R"(command=buildah rm c1}: )";
  const std::vector<Event> expected = {
      {std::string(log::kExecutor), log::Level::debug,
       span + "Executing buildah command"},
      {std::string(log::kExecutor), log::Level::trace,
       span +
           R"(Full command: BuildahCommand { program: "buildah", args: ["rm", "c1"], env: {} })"},
  };
  EXPECT_EQ(log.events(), expected);
}

// A step that prints a secret build argument: the displays, the captured
// output, the logs and the error all show it masked.
TEST(BuildahExecutor, SecretsInOutputAreMaskedEverywhereTheyAreShown) {
  // One mask covers every form that is shown: streamed lines, the collected stderr_text, the
  // checked error's display and every log message.
  BuildahExecutor executor("/bin/sh");
  auto command = shell("echo token=hunter2; echo hunter2 >&2; exit 4");
  command.mask({"hunter2"});
  CapturedLog log;
  std::vector<Line> lines;
  auto streamed = executor.execute_streaming(
      command, [&](std::string_view text, bool is_stderr) {
        lines.push_back({std::string(text), is_stderr});
      });
  ASSERT_TRUE(streamed.has_value());
  EXPECT_EQ(lines, (std::vector<Line>{{"token=****", false}, {"****", true}}));
  EXPECT_EQ(streamed->stderr_text, "****\n");

  auto checked = executor.execute_checked(command);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().display().find("hunter2"), std::string::npos)
      << checked.error().display();
  for (const auto& event : log.events()) {
    EXPECT_EQ(event.message.find("hunter2"), std::string::npos)
        << event.message;
  }
}

// Both paths must report a spawn failure the same way: an IO error with the system message, and an
// error-level log under kExecutor.
TEST(BuildahExecutor, MissingProgramIsAnIoError) {
  BuildahExecutor executor("/nonexistent/buildah");
  for (const bool streaming : {false, true}) {
    SCOPED_TRACE(streaming);
    CapturedLog log;
    auto result =
        streaming ? executor.execute_streaming(BuildahCommand::rm("c"),
                                               [](std::string_view, bool) {})
                  : executor.execute(BuildahCommand::rm("c"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), "IO error: No such file or directory");
    ASSERT_FALSE(log.events().empty());
    const Event last = log.events().back();
    EXPECT_EQ(last.level, log::Level::error);
    EXPECT_EQ(last.target, log::kExecutor);
    EXPECT_TRUE(last.message.ends_with(
        "Failed to spawn buildah process: No such file or directory"))
        << last.message;
  }
}

// The cases cover interleaved streams, no output, a final line without a newline, CRLF endings,
// invalid UTF-8 and output from a background child. "late" is printed after the shell has exited,
// so reading must go on until the stream ends, not stop when the shell exits.
TEST(BuildahExecutor, StreamingDeliversEveryLineInOrder) {
  struct Case {
    const char* name;
    const char* script;
    std::vector<std::string> out;
    std::vector<std::string> err;
  };
  const Case cases[] = {
      {"both streams",
       "echo a; echo b >&2; echo c; echo d >&2",
       {"a", "c"},
       {"b", "d"}},
      {"nothing", "exit 0", {}, {}},
      {"last line without newline",
       "printf 'x\\ny'; printf 'e' >&2",
       {"x", "y"},
       {"e"}},
      {"crlf", "printf 'a\\r\\nb\\r\\n'", {"a", "b"}, {}},
      {"invalid UTF-8 replaced", "printf 'ok\\377\\n'", {"ok\xEF\xBF\xBD"}, {}},
      {"lines after the exit",
       "(sleep 0.1; echo late) & echo early",
       {"early", "late"},
       {}},
  };
  BuildahExecutor executor("/bin/sh");
  const auto caller = std::this_thread::get_id();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> out, err;
    auto result = executor.execute_streaming(
        shell(c.script), [&](std::string_view line, bool is_err) {
          // The callback must run on the thread that called execute_streaming.
          EXPECT_EQ(std::this_thread::get_id(), caller);
          (is_err ? err : out).emplace_back(line);
        });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, c.err);
    std::string joined_out, joined_err;
    for (const auto& l : out) {
      joined_out += l + "\n";
    }
    for (const auto& l : err) {
      joined_err += l + "\n";
    }
    // The collected text is rebuilt from the delivered lines, each ending in "\n". So "x\ny" comes
    // back as "x\ny\n" and CRLF comes back as LF.
    EXPECT_EQ(*result, (CommandOutput{joined_out, joined_err, 0}));
  }
}

// 20000 lines on each stream need both streams drained while the child is still writing. Each
// callback checks that its line equals its running count plus one, so no line may be lost or
// reordered.
TEST(BuildahExecutor, StreamingManyLinesAndTheExitCode) {
  BuildahExecutor executor("/bin/sh");
  std::size_t out_count = 0, err_count = 0;
  std::string last_out, last_err;
  auto result = executor.execute_streaming(
      shell("seq 1 20000; seq 1 20000 >&2; exit 7"),
      [&](std::string_view line, bool is_err) {
        const std::string expected =
            std::to_string((is_err ? err_count : out_count) + 1);
        EXPECT_EQ(line, expected);
        ++(is_err ? err_count : out_count);
      });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(out_count, 20000u);
  EXPECT_EQ(err_count, 20000u);
  EXPECT_EQ(result->exit_code, 7);
}

// The fixture appends its arguments to the file named by FAKE_BUILDAH_LOG. The variable is set
// around both runs so each run adds one line. Only the storage options that were set appear,
// always before the subcommand and in driver, root, runroot order. FAKE_BUILDAH_STDOUT reaches the
// child only through the command's own env.
TEST(BuildahExecutor, GlobalStorageOptionsAndCommandEnvironment) {
  orvane_test::TempDir dir;
  const auto log_file = dir.path() / "calls";
  ::setenv("FAKE_BUILDAH_LOG", log_file.c_str(), 1);
  BuildahExecutor executor(kFakeBuildah);
  executor.set_storage_driver("vfs");
  executor.set_root("/r");
  executor.set_runroot("/rr");
  BuildahCommand cmd("images");
  cmd.env.set("FAKE_BUILDAH_STDOUT", "from the command's environment");
  auto output = executor.execute(cmd);
  BuildahExecutor plain(kFakeBuildah);
  plain.set_root("/only-root");
  ASSERT_TRUE(plain.execute(BuildahCommand::rm("c1")).has_value());
  ::unsetenv("FAKE_BUILDAH_LOG");
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->stdout_text, "from the command's environment");
  EXPECT_EQ(read_file(log_file),
            "--storage-driver vfs --root /r --runroot /rr images\n"
            "--root /only-root rm c1\n");
}

// Each of 200 rounds uses the capturing path, the streaming path with a failing exit, and a spawn
// that fails. Afterwards the descriptor count must be unchanged, and waitpid must report ECHILD,
// meaning no unreaped child is left.
TEST(BuildahExecutor, NoDescriptorOrChildLeftBehind) {
  BuildahExecutor executor("/bin/sh");
  // Warm-up: the first calls may open lasting descriptors (logging).
  ASSERT_TRUE(executor.execute(shell("echo x")).has_value());
  const std::size_t before = open_descriptors();
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(executor.execute(shell("echo out; echo err >&2")).has_value());
    ASSERT_TRUE(executor
                    .execute_streaming(shell("echo out; exit 1"),
                                       [](std::string_view, bool) {})
                    .has_value());
    ASSERT_FALSE(
        BuildahExecutor("/nonexistent").execute(shell("x")).has_value());
  }
  EXPECT_EQ(open_descriptors(), before);
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(BuildahExecutor, CancellationInterruptsRunningAndLaterCommands) {
  // The executor and its copy share one cancellation, so cancelling through either one affects
  // both.
  auto cancellation = Cancellation::create(std::chrono::milliseconds(200));
  ASSERT_TRUE(cancellation.has_value());
  BuildahExecutor executor("/bin/sh");
  executor.set_cancellation(*cancellation);
  BuildahExecutor copy = executor;

  // The callback cancels on the first line, "ready". exec makes sleep replace the shell, so the
  // signal reaches the sleeping process, and the result is an Interrupted error carrying SIGTERM.
  auto running = executor.execute_streaming(
      shell("echo ready; exec sleep 30"),
      [&](std::string_view, bool) { (*cancellation)->cancel(SIGTERM); });
  ASSERT_FALSE(running.has_value());
  EXPECT_EQ(running.error().get_if<Interrupted>()->signal, SIGTERM);

  orvane_test::TempDir dir;
  const auto marker = dir.path() / "ran";
  // Once cancelled, a later command fails before it starts; the missing marker file shows that
  // touch never ran.
  auto later = copy.execute(shell("touch " + marker.string()));
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().get_if<Interrupted>()->signal, SIGTERM);
  EXPECT_FALSE(std::filesystem::exists(marker));

  // Clean-up goes through a copy that no longer listens.
  const auto cleanup = copy.without_cancellation();
  ASSERT_NE(cleanup, nullptr);
  const auto ran = cleanup->execute(shell("touch " + marker.string()));
  ASSERT_TRUE(ran.has_value());
  EXPECT_TRUE(std::filesystem::exists(marker));
  // An executor that never had a cancellation has nothing to detach and returns nullptr.
  EXPECT_EQ(BuildahExecutor("/bin/sh").without_cancellation(), nullptr);
}

// The first create finds the fixture among the candidates and sets no storage options. The second
// has no candidates and a search path with nothing in it, so it fails with BuildahMissing. Its
// message gives the pacman instruction read from the os-release file, and the missing lsb-release
// file is passed over.
TEST(BuildahExecutor, CreateRunsDiscovery) {
  orvane_test::TempDir dir;
  InstallerOptions options;
  options.candidates = std::vector<std::filesystem::path>{kFakeBuildah};
  auto found = BuildahExecutor::create(options);
  ASSERT_TRUE(found.has_value()) << found.error().display();
  EXPECT_EQ(found->buildah_path(), kFakeBuildah);
  EXPECT_FALSE(found->storage_driver() || found->root() || found->runroot());

  options.candidates = std::vector<std::filesystem::path>{};
  options.search_path = dir.path().string();  // no `which` there
  options.release_files = {dir.write("os-release", "ID=arch\n"),
                           dir.path() / "none"};
  auto missing = BuildahExecutor::create(options);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(),
            "Buildah not found: Buildah not found. Install with: sudo pacman "
            "-S buildah");
}

// Needs a real buildah. "from scratch" prints the new container's ID, which is trimmed before use.
// Removing the same container twice makes the second execute return output with a non-zero exit
// and stderr text, not an error.
TEST(BuildahExecutor, RealBuildahFromScratchAndRm) {
  if (!orvane_test::installed_buildah()) {
    GTEST_SKIP() << "buildah is not installed";
  }
  orvane_test::IsolatedBuildahStorage storage;
  auto executor = BuildahExecutor::create();
  ASSERT_TRUE(executor.has_value()) << executor.error().display();

  auto from = executor->execute_checked(BuildahCommand("from").arg("scratch"));
  ASSERT_TRUE(from.has_value()) << from.error().display();
  const std::string container(text::trim_unicode(from->stdout_text));
  EXPECT_FALSE(container.empty());
  auto listed = executor->execute_checked(
      BuildahCommand("containers").arg("--quiet").arg("--notruncate"));
  ASSERT_TRUE(listed.has_value());
  EXPECT_NE(listed->stdout_text, "");

  auto removed = executor->execute_checked(BuildahCommand::rm(container));
  ASSERT_TRUE(removed.has_value()) << removed.error().display();
  auto again = executor->execute(BuildahCommand::rm(container));
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->exit_code, 0);
  EXPECT_NE(again->stderr_text, "");
}

}  // namespace
}  // namespace orvane_builder::buildah
