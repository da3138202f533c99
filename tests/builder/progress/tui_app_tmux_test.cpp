// The full-screen display on a real terminal: the driver program runs in a
// tmux pane of its own server; the test reads the screen and presses keys.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

extern char** environ;

namespace {

struct Run {
  int status = -1;
  std::string out;
};

// Runs `argv` and returns its exit status and standard output.
Run run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  pid_t pid = 0;
  const int spawned =
      ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  Run result;
  if (spawned != 0) {
    ::close(fds[0]);
    return result;
  }
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
    result.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

class TmuxSession {
 public:
  explicit TmuxSession(std::string socket) : socket_(std::move(socket)) {}
  ~TmuxSession() { tmux({"kill-server"}); }

  Run tmux(std::vector<std::string> args) const {
    std::vector<std::string> argv = {"tmux", "-S", socket_, "-f", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }
  std::string screen() const {
    return tmux({"capture-pane", "-p", "-S", "-100", "-t", "display"}).out;
  }
  std::string format(const std::string& f) const {
    return tmux({"display-message", "-p", "-t", "display", f}).out;
  }
  void keys(const std::string& key) const {
    tmux({"send-keys", "-t", "display", key});
  }

  // Polls the pane (tmux draws on its own schedule) until `ready` holds;
  // fails with the last screen after 20 seconds.
  std::string wait_for(const std::function<bool(const std::string&)>& ready,
                       const std::string& what) const {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string last;
    while (std::chrono::steady_clock::now() < deadline) {
      last = screen();
      if (ready(last)) {
        return last;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "timed out waiting for " << what << "; screen:\n" << last;
    return last;
  }
  std::string wait_for_text(const std::string& text) const {
    return wait_for(
        [&](const std::string& s) { return s.find(text) != std::string::npos; },
        "\"" + text + "\"");
  }

 private:
  std::string socket_;
};

bool has(const std::string& screen, const std::string& text) {
  return screen.find(text) != std::string::npos;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(TuiAppOnATerminal, ShowsTheBuildAndGivesTheTerminalBackOnQ) {
  ASSERT_EQ(run({"tmux", "-V"}).status, 0)
      << "tmux is needed (scripts/install-deps.sh)";
  const orvane_test::TempDir dir;
  const auto fifo = dir.path() / "go";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto script = dir.write(
      "session.sh",
      "stty -g > '" + (dir.path() / "stty-before").string() +
          "'\n"
          "echo 'shell ready'\n'" TUI_APP_DRIVER "' '" +
          fifo.string() +
          "'\n"
          "status=$?\n"
          "stty -g > '" +
          (dir.path() / "stty-after").string() +
          "'\n"
          "echo \"driver exited $status\"\n"
          "exec cat\n");  // keeps the pane (and its cursor state) until the end

  const TmuxSession tmux((dir.path() / "tmux.sock").string());
  ASSERT_EQ(tmux.tmux({"new-session", "-d", "-x", "80", "-y", "24", "-s",
                       "display", "sh " + script.string()})
                .status,
            0);

  // While the build runs.
  std::string screen = tmux.wait_for(
      [](const std::string& s) {
        return has(s, "output line 24") && has(s, "a warning on stderr");
      },
      "the first output");
  EXPECT_TRUE(has(screen, "┌ Build Progress ─")) << screen;
  EXPECT_TRUE(has(screen, "│Stage 1/1: builder (localhost/busybox)")) << screen;
  EXPECT_TRUE(has(screen, "░ 0/1 instructions│")) << screen;
  EXPECT_TRUE(has(screen, "┌ Stage: builder ─")) << screen;
  EXPECT_TRUE(has(screen, "│▶ RUN echo hi")) << screen;
  EXPECT_TRUE(has(screen, " 100% ")) << screen;
  EXPECT_TRUE(has(screen, "q: quit | arrows/jk: scroll | PgUp/PgDn: page"))
      << screen;
  EXPECT_FALSE(has(screen, "first events sent")) << "log line not held:\n"
                                                 << screen;
  EXPECT_EQ(tmux.format("#{alternate_on}"), "1\n");

  // Ctrl-C is only a key: the display still answers the next one.
  tmux.keys("C-c");
  tmux.keys("Home");
  screen = tmux.wait_for_text("│output line 0 ");
  EXPECT_TRUE(has(screen, " 42% ")) << screen;

  {
    std::ofstream go(fifo);
    go << "go\n";
  }
  screen = tmux.wait_for_text("Build complete!");
  EXPECT_TRUE(has(screen, "│Image: sha256:0123abcd")) << screen;
  EXPECT_TRUE(has(screen, "│✓ RUN echo hi")) << screen;
  EXPECT_TRUE(has(screen, "│✓ COPY . /app [cached]")) << screen;
  EXPECT_TRUE(has(screen, "█ 2/2 instructions│")) << screen;
  EXPECT_TRUE(has(screen, "Press 'q' to exit")) << screen;

  tmux.keys("q");
  screen = tmux.wait_for_text("driver exited");
  EXPECT_TRUE(has(screen, "driver exited 0")) << screen;
  EXPECT_EQ(tmux.format("#{alternate_on}"), "0\n");
  EXPECT_EQ(tmux.format("#{cursor_flag}"), "1\n");
  EXPECT_EQ(read_file(dir.path() / "stty-after"),
            read_file(dir.path() / "stty-before"));
  // The held log line comes out after the display, before the shell goes on.
  const std::size_t ready = screen.find("shell ready");
  const std::size_t logged = screen.find("driver: first events sent");
  const std::size_t exited = screen.find("driver exited 0");
  ASSERT_NE(logged, std::string::npos) << screen;
  EXPECT_LT(ready, logged);
  EXPECT_LT(logged, exited);
  EXPECT_FALSE(has(screen, "Build Progress")) << screen;
}

}  // namespace
