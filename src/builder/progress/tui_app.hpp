#pragma once

// The full-screen progress display of one build. run() takes over the
// terminal, turns events into BuildState, redraws about 20 times a second,
// reacts to keys and gives the terminal back when the build ends, when the
// user asks for plain output (q or Esc) or interrupts (Ctrl-C). Lives on one
// thread. The pipeline display shares its loop (FullScreenApp).

#include <optional>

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

// The loop every full-screen display shares: run() takes over the
// terminal, then until the display ends: drain events, draw a frame, wait up
// to 50 ms for keys and handle them; then gives the terminal back.
class FullScreenApp {
 public:
  virtual ~FullScreenApp() = default;

  // Blocks until the display ends:
  // 1. setup_terminal; on failure its error is returned at once.
  // 2. Loop while running (see above); request_display_stop ends it.
  // 3. restore_terminal, whether the loop ended normally or by an error.
  // 4. The restore's error if any, else the loop's, else success.
  Result<void> run();
  // The same on a given terminal device (tests use a pseudo-terminal).
  Result<void> run(orvane_tui::TerminalDevice device);

  // Applies every event waiting without blocking; ends the display with
  // build_ended once the work is over.
  virtual void drain_events() = 0;
  // q and Esc leave for plain output; Ctrl-C interrupts the process (as the
  // key would outside raw mode), so the work is cancelled and cleaned up;
  // other keys go to on_key.
  void handle_key(const orvane_tui::KeyEvent& key);

  bool running() const { return running_; }
  DisplayExit exit_reason() const { return exit_; }

 protected:
  // Keys that handle_key leaves to the display.
  virtual void on_key(const orvane_tui::KeyEvent& key) = 0;
  virtual void draw(orvane_tui::Rect area, orvane_tui::Buffer& buf) = 0;
  void end(DisplayExit why) {
    running_ = false;
    exit_ = why;
  }

 private:
  Result<void> run_on(orvane_tui::IoResult<orvane_tui::Terminal> terminal);

  bool running_ = true;
  DisplayExit exit_ = DisplayExit::build_ended;
};

class TuiApp : public FullScreenApp {
 public:
  explicit TuiApp(image_build::EventReceiver receiver);

  // Notes the end of the build once every sender is gone.
  void drain_events() override;

  const BuildState& state() const { return state_; }
  // The receiving end, for plain output after q.
  image_build::EventReceiver take_receiver() && { return std::move(receiver_); }

 protected:
  // Up/k, Down/j, PageUp, PageDown, Home, End scroll the output. Other
  // modifiers are ignored; other keys do nothing.
  void on_key(const orvane_tui::KeyEvent& key) override;
  void draw(orvane_tui::Rect area, orvane_tui::Buffer& buf) override;

 private:
  image_build::EventReceiver receiver_;
  BuildState state_;
};

// The scrolling a key asks for: Up/k, Down/j, PageUp, PageDown, Home, End;
// nullopt for other keys.
std::optional<Scroll> scroll_key(const orvane_tui::KeyEvent& key);

// Makes every running display (and any started later) close within one
// frame, giving the terminal back, as if q were pressed. For ending the
// process on an interrupt; safe from any thread and from signal handlers.
void request_display_stop() noexcept;

}  // namespace orvane_builder::progress
