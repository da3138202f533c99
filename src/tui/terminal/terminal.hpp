#pragma once

// Taking over the terminal for a full-screen display and giving it back.
// A Terminal owns raw mode, the alternate screen and two cell buffers: each
// draw renders a frame into one and sends only the cells that differ from
// the frame before. One thread uses a Terminal at a time.

#include <termios.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "tui/buffer.hpp"
#include "tui/terminal/input_parser.hpp"
#include "tui/terminal/io_error.hpp"
#include "tui/terminal/keys.hpp"

namespace orvane_tui {

// The file descriptors a terminal is driven through: keys are read from
// `input_fd` (which is put into raw mode), frames written to `output_fd`.
struct TerminalDevice {
  int input_fd = -1;
  int output_fd = -1;
};

class Terminal {
 public:
  Terminal(Terminal&& other) noexcept;
  Terminal& operator=(Terminal&&) = delete;
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  // Gives the terminal back if restore_terminal was not called (errors are
  // lost then) and closes a descriptor opened by setup_terminal.
  ~Terminal();

  // The whole screen, at the size last read.
  Rect area() const { return current_.area(); }
  bool cursor_hidden() const { return cursor_hidden_; }
  // Whether frames go to the process's standard output.
  bool writes_to_stdout() const;

  // 1. Reads the terminal size; on a change both buffers take the new size
  //    and the screen is cleared.
  // 2. Blanks the frame buffer and lets `render` draw the frame into it.
  // 3. Hides the cursor (first draw), writes the changed cells, keeps the
  //    frame as the previous one.
  IoResult<void> draw(const std::function<void(Buffer&, Rect)>& render);

  // Waits up to `timeout` for input and returns the keys it held (empty
  // when none came). A lone ESC is taken as the Esc key when nothing
  // follows it within a short time. Fails when the terminal is gone.
  IoResult<std::vector<KeyEvent>> poll_keys(std::chrono::milliseconds timeout);

 private:
  friend IoResult<Terminal> setup_terminal();
  friend IoResult<Terminal> setup_terminal(TerminalDevice device);
  friend IoResult<void> restore_terminal(Terminal& terminal);

  Terminal(TerminalDevice device, int owned_fd, const termios& saved, Rect area,
           std::uint64_t id);
  static IoResult<Terminal> take_over(TerminalDevice device, int owned_fd);
  IoResult<Rect> read_size() const;
  IoResult<std::size_t> read_available(std::chrono::milliseconds timeout);

  TerminalDevice device_;
  int owned_fd_ = -1;  // /dev/tty when we had to open it
  termios saved_{};    // the mode to go back to
  Buffer current_;
  Buffer previous_;
  bool cursor_hidden_ = false;
  bool clear_needed_ = true;
  bool restored_ = false;
  std::uint64_t id_ = 0;  // for restore_terminal_for_exit's bookkeeping
  InputParser parser_;
};

// Takes over the process's terminal: keys from standard input when it is a
// terminal (else /dev/tty), frames to standard output when it is a terminal
// (else the same terminal as the keys). Fails when there is no terminal.
IoResult<Terminal> setup_terminal();

// 1. Raw mode on `device.input_fd` (no line buffering, echo or signal keys).
// 2. ESC[?1049h (enter the alternate screen) to `device.output_fd`.
// 3. A Terminal with buffers of the current size; the cursor not yet hidden.
// A failure after step 1 leaves raw mode again before returning.
IoResult<Terminal> setup_terminal(TerminalDevice device);

// 1. Leaves raw mode (on failure returns at once).
// 2. Writes ESC[?1049l (leave the alternate screen).
// 3. Writes ESC[?25h (show the cursor) and records it.
// Does nothing when the terminal was already given back.
IoResult<void> restore_terminal(Terminal& terminal);

// Gives back a terminal still taken by setup_terminal when the process must
// end at once (e.g. from a signal handler): raw mode off, alternate screen
// left, cursor shown. Async-signal-safe and idempotent; a later
// restore_terminal then does nothing.
void restore_terminal_for_exit() noexcept;

}  // namespace orvane_tui
