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
#include "support/tmux.hpp"

namespace {

using orvane_test::has;
using orvane_test::run_command;
using orvane_test::TmuxSession;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(TuiAppOnATerminal, ShowsTheBuildAndClosesByItselfAtTheEnd) {
  ASSERT_EQ(run_command({"tmux", "-V"}).status, 0)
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
  ASSERT_TRUE(tmux.start(80, 24, "sh " + script.string()));

  // While the build runs.
  std::string screen = tmux.wait_for(
      [](const std::string& s) {
        return has(s, "output line 24") && has(s, "a warning on stderr");
      },
      "the first output");
  EXPECT_TRUE(has(screen, "┌ Build Progress ─")) << screen;
  EXPECT_TRUE(has(screen, "│Stage 1/1: builder (localhost/busybox)")) << screen;
  EXPECT_TRUE(has(screen, "░ 0/2 instructions│")) << screen;
  EXPECT_TRUE(has(screen, "┌ Stage 1/1: builder (localhost/busybox) ─")) << screen;
  EXPECT_TRUE(has(screen, "│▶ STEP 1/2: RUN echo hi")) << screen;
  EXPECT_TRUE(has(screen, "│○ STEP 2/2")) << screen;
  EXPECT_TRUE(has(screen, " 100% ")) << screen;
  EXPECT_TRUE(has(screen, "q: plain output | Ctrl-C: cancel | jk/PgUp/PgDn"))
      << screen;
  EXPECT_FALSE(has(screen, "first events sent")) << "log line not held:\n"
                                                 << screen;
  EXPECT_EQ(tmux.format("#{alternate_on}"), "1\n");

  tmux.keys("Home");
  screen = tmux.wait_for_text("│output line 0 ");
  EXPECT_TRUE(has(screen, " 42% ")) << screen;

  {
    std::ofstream go(fifo);
    go << "go\n";
  }
  // No key needed: the display closes once the build is over.
  screen = tmux.wait_for_text("driver exited");
  EXPECT_TRUE(has(screen, "display closed: build ended")) << screen;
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
