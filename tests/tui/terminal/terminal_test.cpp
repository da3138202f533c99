#include "tui/terminal/terminal.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

namespace orvane_tui {
namespace {

using std::chrono::milliseconds;

// A pseudo-terminal: the code under test drives `slave`, the test plays the
// user's terminal on `master`.
class Pty {
 public:
  Pty() {
    winsize ws{};
    ws.ws_col = 30;
    ws.ws_row = 10;
    ok_ = ::openpty(&master_, &slave_, nullptr, nullptr, &ws) == 0;
  }
  ~Pty() {
    close_master();
    if (slave_ >= 0) {
      ::close(slave_);
    }
  }
  bool ok() const { return ok_; }
  int slave() const { return slave_; }
  TerminalDevice device() const { return {slave_, slave_}; }
  void close_master() {
    if (master_ >= 0) {
      ::close(master_);
      master_ = -1;
    }
  }
  void type(std::string_view bytes) const {
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }
  void resize(int cols, int rows) const {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    ::ioctl(master_, TIOCSWINSZ, &ws);
  }
  // Everything the program wrote to its terminal up to now: writes a marker
  // through the slave and reads until it comes back.
  std::string screen_bytes() const {
    const std::string marker = "<<END>>";
    EXPECT_EQ(::write(slave_, marker.data(), marker.size()),
              static_cast<ssize_t>(marker.size()));
    std::string out;
    while (!out.ends_with(marker)) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) {
        ADD_FAILURE() << "no marker after: " << out;
        return out;
      }
      char buf[4096];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) {
        return out;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    out.resize(out.size() - marker.size());
    return out;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  bool ok_ = false;
};

bool raw(int fd) {
  termios t{};
  ::tcgetattr(fd, &t);
  return (t.c_lflag & (ICANON | ECHO | ISIG)) == 0;
}

TEST(Terminal, SetupAndRestoreSwitchModeAndScreenInOrder) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  auto term = setup_terminal(pty.device());
  ASSERT_TRUE(term.has_value()) << term.error().message;
  EXPECT_TRUE(raw(pty.slave()));
  EXPECT_EQ(pty.screen_bytes(), "\x1b[?1049h");
  EXPECT_EQ(term->area(), (Rect{0, 0, 30, 10}));
  EXPECT_FALSE(term->cursor_hidden());

  ASSERT_TRUE(restore_terminal(*term).has_value());
  EXPECT_FALSE(raw(pty.slave()));
  EXPECT_EQ(pty.screen_bytes(), "\x1b[?1049l\x1b[?25h");
  // Given back once only.
  ASSERT_TRUE(restore_terminal(*term).has_value());
  EXPECT_EQ(pty.screen_bytes(), "");
}

TEST(Terminal, DrawHidesTheCursorOnceAndSendsOnlyChangedCells) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  auto term = setup_terminal(pty.device());
  ASSERT_TRUE(term.has_value());
  pty.screen_bytes();

  std::string word = "hello";
  const auto render = [&](Buffer& buf, Rect area) {
    buf.set_string(area.x, area.y, word, Style{}, area.width);
  };
  ASSERT_TRUE(term->draw(render).has_value());
  EXPECT_EQ(pty.screen_bytes(),
            "\x1b[?25l\x1b[0m\x1b[2J\x1b[1;1H\x1b[0mhello\x1b[0m");
  EXPECT_TRUE(term->cursor_hidden());

  ASSERT_TRUE(term->draw(render).has_value());
  EXPECT_EQ(pty.screen_bytes(), "");

  word = "help!";
  ASSERT_TRUE(term->draw(render).has_value());
  EXPECT_EQ(pty.screen_bytes(), "\x1b[1;4H\x1b[0mp!\x1b[0m");

  pty.resize(12, 3);
  ASSERT_TRUE(term->draw(render).has_value());
  EXPECT_EQ(term->area(), (Rect{0, 0, 12, 3}));
  EXPECT_EQ(pty.screen_bytes(), "\x1b[0m\x1b[2J\x1b[1;1H\x1b[0mhelp!\x1b[0m");
  ASSERT_TRUE(restore_terminal(*term).has_value());
}

TEST(Terminal, ReadsKeysInRawModeWithEscOnItsOwn) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  auto term = setup_terminal(pty.device());
  ASSERT_TRUE(term.has_value());

  pty.type("q\x1b[A\x03");
  auto keys = term->poll_keys(milliseconds(5000));
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(*keys, (std::vector<KeyEvent>{
                       KeyEvent::character('q'), KeyEvent::key(KeyCode::up),
                       KeyEvent::character('c', KeyModifier::ctrl)}));
  pty.type("\x1b");
  keys = term->poll_keys(milliseconds(5000));
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(*keys, std::vector<KeyEvent>{KeyEvent::key(KeyCode::escape)});
  ASSERT_TRUE(restore_terminal(*term).has_value());
}

TEST(Terminal, HungUpInputIsAnErrorNotAnEndlessLoop) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  auto term = setup_terminal(pty.device());
  ASSERT_TRUE(term.has_value());
  pty.close_master();
  EXPECT_FALSE(term->poll_keys(milliseconds(5000)).has_value());
}

TEST(Terminal, ExitRestoreGivesTheTerminalBackOnce) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  auto term = setup_terminal(pty.device());
  ASSERT_TRUE(term.has_value());
  pty.screen_bytes();
  restore_terminal_for_exit();
  EXPECT_FALSE(raw(pty.slave()));
  EXPECT_EQ(pty.screen_bytes(), "\x1b[?1049l\x1b[?25h");
  restore_terminal_for_exit();
  ASSERT_TRUE(restore_terminal(*term).has_value());
  EXPECT_EQ(pty.screen_bytes(), "");
}

TEST(Terminal, SetupFailsCleanlyWithoutATerminal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const auto term = setup_terminal(TerminalDevice{fds[0], fds[1]});
  EXPECT_FALSE(term.has_value());
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace orvane_tui
