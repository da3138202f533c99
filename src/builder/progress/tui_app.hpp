#pragma once

// The full-screen progress display of one build. run() takes over the
// terminal, turns events into BuildState, redraws about 20 times a second,
// reacts to keys and gives the terminal back when the build ends, when the
// user asks for plain output (q or Esc) or interrupts (Ctrl-C). Lives on one
// thread.

#include "builder/image_build/event.hpp"
#include "builder/error.hpp"
#include "builder/progress/build_state.hpp"
#include "tui/terminal/keys.hpp"
#include "tui/terminal/terminal.hpp"

namespace orvane_builder::progress {

// Why the display closed.
enum class DisplayExit {
  build_ended,  // every sender is gone
  plain,        // q or Esc: the build goes on with plain output
  stopped,      // request_display_stop (an interrupt)
};

class TuiApp {
 public:
  explicit TuiApp(image_build::EventReceiver receiver);

  // Blocks until the build ends or the user leaves:
  // 1. setup_terminal; on failure its error is returned at once.
  // 2. Loop while running: drain the events, draw a frame, wait up to 50 ms
  //    for keys and handle them.
  // 3. restore_terminal, whether the loop ended normally or by an error.
  // 4. The restore's error if any, else the loop's, else success.
  Result<void> run();
  // The same on a given terminal device (tests use a pseudo-terminal).
  Result<void> run(orvane_tui::TerminalDevice device);

  // Applies every event waiting in the channel without blocking; notes the
  // end of the build once every sender is gone.
  void drain_events();
  // q and Esc leave for plain output; Ctrl-C interrupts the process (as the
  // key would outside raw mode), so the build is cancelled and cleaned up;
  // Up/k, Down/j, PageUp, PageDown, Home, End scroll the output. Other
  // modifiers are ignored; other keys do nothing.
  void handle_key(const orvane_tui::KeyEvent& key);

  const BuildState& state() const { return state_; }
  bool running() const { return running_; }
  DisplayExit exit_reason() const { return exit_; }
  // The receiving end, for plain output after q.
  image_build::EventReceiver take_receiver() && { return std::move(receiver_); }

 private:
  Result<void> run_on(orvane_tui::IoResult<orvane_tui::Terminal> terminal);

  image_build::EventReceiver receiver_;
  BuildState state_;
  bool running_ = true;
  DisplayExit exit_ = DisplayExit::build_ended;
};

// Makes every running display (and any started later) close within one
// frame, giving the terminal back, as if q were pressed. For ending the
// process on an interrupt; safe from any thread and from signal handlers.
void request_display_stop() noexcept;

}  // namespace orvane_builder::progress
