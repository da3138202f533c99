/*
 * Puts a terminal into raw mode on the alternate screen, draws frames by comparing two cell
 * buffers, reads keys through an input parser, and gives the terminal back. take_over saves the
 * mode, switches to raw, enters the alternate screen and publishes the saved mode in a
 * process-wide record tagged with a fresh id. restore_terminal and restore_terminal_for_exit use
 * atomic operations on that id so they do not both restore the same terminal. draw swaps the
 * buffers after each successful write, so previous_ holds what the screen shows. poll_keys reads
 * through read_available, which feeds the bytes to the parser before any keys are pulled out.
 */
#include "tui/terminal/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "tui/terminal/frame_diff.hpp"

namespace orvane_tui {
namespace {

// Standard terminal control sequences: enter and leave the alternate screen, show and hide the
// cursor, and reset attributes then clear the whole screen.
constexpr std::string_view kEnterAlternateScreen = "\x1b[?1049h";
constexpr std::string_view kLeaveAlternateScreen = "\x1b[?1049l";
constexpr std::string_view kShowCursor = "\x1b[?25h";
constexpr std::string_view kHideCursor = "\x1b[?25l";
constexpr std::string_view kClearScreen = "\x1b[0m\x1b[2J";

// How long the rest of an escape sequence may take after its ESC.
constexpr std::chrono::milliseconds kEscapeTimeout{30};
// Size used when neither descriptor reports a usable window size.
constexpr int kFallbackColumns = 80;
constexpr int kFallbackRows = 24;

// The terminal to give back from restore_terminal_for_exit. The fields are
// written before `g_active_id` is published and read after it is taken.
struct ActiveTerminal {
  int input_fd = -1;
  int output_fd = -1;
  termios saved{};
};
// Holds one terminal at a time; each take_over overwrites it.
ActiveTerminal g_active;
// Id of the terminal whose mode is in g_active, or 0 when nothing needs restoring; whoever
// restores swaps it to 0.
std::atomic<std::uint64_t> g_active_id{0};
// Ids start at 1 so that 0 can mean none.
std::atomic<std::uint64_t> g_next_id{1};

// write(2) until everything is out. Async-signal-safe.
int write_all(int fd, std::string_view data) noexcept {
  // A short write leaves the rest in `data` for the next round and EINTR retries; any other error
  // returns its errno, and 0 means every byte went out.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Turns write_all's errno into an IoError whose message starts with `what`.
IoResult<void> write_or_fail(int fd, std::string_view data, const char* what) {
  if (const int err = write_all(fd, data); err != 0) {
    return std::unexpected(IoError::from_errno(what, err));
  }
  return {};
}

// Takes the mode by value so the saved copy stays untouched; cfmakeraw turns off line buffering,
// echo and signal keys.
termios raw_mode(termios t) {
  ::cfmakeraw(&t);
  return t;
}

// Writes `area` only on success; a failed ioctl or a zero width or height leaves it unchanged and
// returns false, so the caller can try another descriptor.
bool size_of(int fd, Rect& area) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) {
    return false;
  }
  area = Rect{0, 0, ws.ws_col, ws.ws_row};
  return true;
}

}  // namespace

// The message is `what`, a colon and the system's text for the errno.
IoError IoError::from_errno(const std::string& what, int errno_value) {
  return IoError{errno_value, what + ": " + std::strerror(errno_value)};
}

Terminal::Terminal(TerminalDevice device, int owned_fd, const termios& saved,
                   Rect area, std::uint64_t id)
    : device_(device),
      owned_fd_(owned_fd),
      saved_(saved),
      current_(area),
      previous_(area),
      id_(id) {}

// Takes the owned descriptor and marks the moved-from object restored, so its destructor neither
// restores the terminal nor closes the descriptor again.
Terminal::Terminal(Terminal&& other) noexcept
    : device_(other.device_),
      owned_fd_(std::exchange(other.owned_fd_, -1)),
      saved_(other.saved_),
      current_(std::move(other.current_)),
      previous_(std::move(other.previous_)),
      cursor_hidden_(other.cursor_hidden_),
      clear_needed_(other.clear_needed_),
      restored_(std::exchange(other.restored_, true)),
      id_(other.id_),
      parser_(std::move(other.parser_)) {}

// Restores before closing, because the restore may write through owned_fd_ when it serves as input
// or output.
Terminal::~Terminal() {
  if (!restored_) {
    (void)restore_terminal(*this);
  }
  if (owned_fd_ >= 0) {
    ::close(owned_fd_);
  }
}

bool Terminal::writes_to_stdout() const {
  return device_.output_fd == STDOUT_FILENO;
}

// Tries the output descriptor, then the input. If both fail but the ioctl on the input succeeds,
// the size was zero and 80x24 is used; only an ioctl error on the input is a failure.
IoResult<Rect> Terminal::read_size() const {
  Rect area;
  if (size_of(device_.output_fd, area) || size_of(device_.input_fd, area)) {
    return area;
  }
  winsize ws{};
  if (::ioctl(device_.input_fd, TIOCGWINSZ, &ws) != 0) {
    return std::unexpected(
        IoError::from_errno("Cannot read the terminal size", errno));
  }
  // A terminal that reports no size (a fresh pseudo-terminal) gets the
  // classic one.
  return Rect{0, 0, kFallbackColumns, kFallbackRows};
}

IoResult<void> Terminal::draw(
    const std::function<void(Buffer&, Rect)>& render) {
  const auto size = read_size();
  if (!size) {
    return std::unexpected(size.error());
  }
  // A resize throws both frames away, and clear_needed_ makes the next write start from a blank
  // screen.
  if (*size != current_.area()) {
    current_.resize(*size);
    previous_.resize(*size);
    clear_needed_ = true;
  }
  // Blanking first means cells the renderer leaves alone are drawn empty.
  current_.reset();
  render(current_, current_.area());

  std::string out;
  if (!cursor_hidden_) {
    out += kHideCursor;
  }
  // After a clear the screen is blank, so previous_ is blanked too and the diff is taken against
  // an empty frame.
  if (clear_needed_) {
    out += kClearScreen;
    previous_.reset();
  }
  out += render_changes(previous_, current_);
  const auto written =
      write_or_fail(device_.output_fd, out, "Cannot draw on the terminal");
  // A failed write swaps and marks nothing, so the next draw hides the cursor and clears again and
  // diffs against the same previous frame.
  if (!written) {
    return written;
  }
  cursor_hidden_ = true;
  clear_needed_ = false;
  // previous_ now holds the frame just shown; the other buffer is blanked at the next draw.
  std::swap(current_, previous_);
  return {};
}

IoResult<std::size_t> Terminal::read_available(
    std::chrono::milliseconds timeout) {
  // Returns 0 on a timeout, an interrupted wait, or EINTR or EAGAIN from read; errors are kept for
  // a broken or closed terminal.
  pollfd p{device_.input_fd, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (ready < 0) {
    if (errno == EINTR) {
      return 0;
    }
    return std::unexpected(
        IoError::from_errno("Cannot wait for terminal input", errno));
  }
  if (ready == 0) {
    return 0;
  }
  // POLLERR or POLLNVAL mean the descriptor is unusable; a hang-up alone falls through to read,
  // where end of input is caught.
  if ((p.revents & (POLLERR | POLLNVAL)) != 0) {
    return std::unexpected(IoError{EIO, "Terminal input failed"});
  }
  // At most 4096 bytes per call; the rest stay for the next poll.
  char bytes[4096];
  const ssize_t n = ::read(device_.input_fd, bytes, sizeof bytes);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) {
      return 0;
    }
    return std::unexpected(
        IoError::from_errno("Cannot read terminal input", errno));
  }
  if (n == 0) {
    // Without this a hung-up terminal would spin the display loop.
    return std::unexpected(IoError{EIO, "Terminal input closed"});
  }
  // The bytes go to the parser here, so callers see only the count.
  parser_.feed(std::string_view(bytes, static_cast<std::size_t>(n)));
  return static_cast<std::size_t>(n);
}

IoResult<std::vector<KeyEvent>> Terminal::poll_keys(
    std::chrono::milliseconds timeout) {
  auto got = read_available(timeout);
  if (!got) {
    return std::unexpected(got.error());
  }
  // An ESC may start a key whose other bytes are still on their way.
  for (int rounds = 0; *got > 0 && parser_.has_pending(); ++rounds) {
    if (rounds == 8) {
      parser_.timed_out();
      break;
    }
    got = read_available(kEscapeTimeout);
    if (!got) {
      return std::unexpected(got.error());
    }
    if (*got == 0) {
      parser_.timed_out();
    }
  }
  std::vector<KeyEvent> keys;
  // Drains every complete key the parser holds.
  while (const auto key = parser_.next()) {
    keys.push_back(*key);
  }
  return keys;
}

// Raw mode is set first, then the alternate screen. The global record is filled only after both
// succeed, and a failed screen switch puts the saved mode back. The fields are written before the
// release store of the id, so restore_terminal_for_exit, which takes the id with acquire, sees
// them complete.
IoResult<Terminal> Terminal::take_over(TerminalDevice device, int owned_fd) {
  termios saved{};
  if (::tcgetattr(device.input_fd, &saved) != 0) {
    return std::unexpected(
        IoError::from_errno("Cannot read the terminal mode", errno));
  }
  const termios raw = raw_mode(saved);
  if (::tcsetattr(device.input_fd, TCSANOW, &raw) != 0) {
    return std::unexpected(
        IoError::from_errno("Cannot switch the terminal to raw mode", errno));
  }
  // tcsetattr's result is ignored here; the error returned is the screen write's.
  const auto undo_raw = [&] { ::tcsetattr(device.input_fd, TCSANOW, &saved); };
  if (const int err = write_all(device.output_fd, kEnterAlternateScreen);
      err != 0) {
    undo_raw();
    return std::unexpected(
        IoError::from_errno("Cannot enter the alternate screen", err));
  }
  Rect area;
  // Unlike read_size, a failing ioctl here is not an error; the fallback size is used.
  if (!size_of(device.output_fd, area) && !size_of(device.input_fd, area)) {
    area = Rect{0, 0, kFallbackColumns, kFallbackRows};
  }

  const std::uint64_t id = g_next_id.fetch_add(1);
  g_active.input_fd = device.input_fd;
  g_active.output_fd = device.output_fd;
  g_active.saved = saved;
  g_active_id.store(id, std::memory_order_release);
  return Terminal(device, owned_fd, saved, area, id);
}

// Uses the given descriptors as they are; the Terminal owns neither.
IoResult<Terminal> setup_terminal(TerminalDevice device) {
  return Terminal::take_over(device, -1);
}

// Opens /dev/tty once and uses it for whichever of standard input or output is not a terminal;
// when both are terminals nothing is opened. O_NOCTTY keeps the open from making it the
// controlling terminal, and O_CLOEXEC keeps it out of child processes.
IoResult<Terminal> setup_terminal() {
  TerminalDevice device{STDIN_FILENO, STDOUT_FILENO};
  int owned = -1;
  const bool input_is_tty = ::isatty(STDIN_FILENO) == 1;
  const bool output_is_tty = ::isatty(STDOUT_FILENO) == 1;
  if (!input_is_tty || !output_is_tty) {
    owned = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (owned < 0) {
      return std::unexpected(
          IoError::from_errno("No terminal to draw on (/dev/tty)", errno));
    }
    if (!input_is_tty) {
      device.input_fd = owned;
    }
    if (!output_is_tty) {
      device.output_fd = owned;
    }
  }
  // On failure no Terminal exists to own the descriptor, so it is closed here; on success the
  // Terminal's destructor closes it.
  auto terminal = Terminal::take_over(device, owned);
  if (!terminal && owned >= 0) {
    ::close(owned);
  }
  return terminal;
}

// The compare-exchange clears the global id only if it still belongs to this terminal. If it reads
// 0, the exit path already restored the mode and screen, so only the flags change. If it holds
// another id, this terminal is still restored here and the record is left to the other one.
IoResult<void> restore_terminal(Terminal& terminal) {
  if (terminal.restored_) {
    return {};
  }
  std::uint64_t expected = terminal.id_;
  if (!g_active_id.compare_exchange_strong(expected, 0) && expected == 0) {
    // restore_terminal_for_exit got there first.
    terminal.restored_ = true;
    terminal.cursor_hidden_ = false;
    return {};
  }
  if (::tcsetattr(terminal.device_.input_fd, TCSANOW, &terminal.saved_) != 0) {
    return std::unexpected(IoError::from_errno("Cannot leave raw mode", errno));
  }
  // From here on restored_ is set, so the destructor does not retry a failing write below.
  terminal.restored_ = true;
  const auto left =
      write_or_fail(terminal.device_.output_fd, kLeaveAlternateScreen,
                    "Cannot leave the alternate screen");
  if (!left) {
    return left;
  }
  const auto shown = write_or_fail(terminal.device_.output_fd, kShowCursor,
                                   "Cannot show the cursor");
  if (!shown) {
    return shown;
  }
  // Cleared only once the show sequence has gone out.
  terminal.cursor_hidden_ = false;
  return {};
}

// Exchanging the id for 0 claims the restore and turns a second call, or a later restore_terminal,
// into a no-op. Acquire pairs with take_over's release store, so g_active is read complete. Only
// tcsetattr and write are called, and their errors are ignored because there is no one to report
// them to.
void restore_terminal_for_exit() noexcept {
  if (g_active_id.exchange(0, std::memory_order_acquire) == 0) {
    return;
  }
  ::tcsetattr(g_active.input_fd, TCSANOW, &g_active.saved);
  (void)write_all(g_active.output_fd, kLeaveAlternateScreen);
  (void)write_all(g_active.output_fd, kShowCursor);
}

}  // namespace orvane_tui
