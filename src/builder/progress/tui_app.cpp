/*
 * Runs the full-screen loop shared by the build displays, with the single-build TuiApp on top of
 * it. run() sets up the terminal and hands it to run_on. run_on repeats three steps each frame
 * (drain_events, draw a frame, poll keys for up to kFrameInterval) until end() clears running_,
 * then restores the terminal. TuiApp feeds each received event into its BuildState through
 * apply_event, draws that state with BuildView and turns scroll keys into scroll_output calls. The
 * process-wide stop flag is read at the top of every frame, so a stop takes effect before the next
 * drain.
 */
#include "builder/progress/tui_app.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <utility>

#include "builder/progress/build_view.hpp"

namespace orvane_builder::progress {
namespace {

// The longest wait for keys in each frame, which sets the redraw pace when no key arrives: about
// 20 frames a second.
constexpr std::chrono::milliseconds kFrameInterval{50};

// Only ever set to true here. Relaxed order is enough because only the flag itself is read, with
// no other data published alongside it.
std::atomic<bool> g_stop_requested{false};

// Carries the terminal library's code and message over into the builder's error type.
BuildError io_error(const orvane_tui::IoError& e) {
  return IoError{OsError{e.code, e.message}};
}

}  // namespace

// A single atomic store that takes no lock.
void request_display_stop() noexcept {
  g_stop_requested.store(true, std::memory_order_relaxed);
}

TuiApp::TuiApp(image_build::EventReceiver receiver)
    : receiver_(std::move(receiver)) {}

// Reads with try_recv until nothing is waiting, so one frame applies every event already queued
// and the redraw is never blocked.
void TuiApp::drain_events() {
  while (true) {
    std::optional<image_build::BuildEvent> event;
    switch (receiver_.try_recv(event)) {
      case image_build::TryRecv::value:
        apply_event(state_, std::move(*event));
        break;
      case image_build::TryRecv::closed:
        // Closed means every sender is gone. events_closed records that in the state before the
        // display ends, so state() still shows the finished build afterwards.
        events_closed(state_);
        end(DisplayExit::build_ended);  // the build is over: it closes
        return;
      // Nothing waiting: return so the frame can be drawn.
      case image_build::TryRecv::empty:
        return;
    }
  }
}

void FullScreenApp::handle_key(const orvane_tui::KeyEvent& key) {
  using orvane_tui::KeyCode;
  // Ctrl-C arrives as a 'c' key with the ctrl bit set in the modifier mask.
  if (key.code == KeyCode::character && key.ch == U'c' &&
      (static_cast<unsigned>(key.modifiers) &
       static_cast<unsigned>(orvane_tui::KeyModifier::ctrl)) != 0) {
    // Raw mode turned the key into a byte; the process gets its signal.
    ::kill(::getpid(), SIGINT);
    // The key is not passed on to on_key, and handle_key itself does not end the display here.
    return;
  }
  // Only lower-case q counts, whatever modifiers come with it.
  if (key.code == KeyCode::escape ||
      (key.code == KeyCode::character && key.ch == U'q')) {
    end(DisplayExit::plain);
    return;
  }
  on_key(key);
}

// A fresh BuildView over the current state is built for every frame.
void TuiApp::draw(orvane_tui::Rect area, orvane_tui::Buffer& buf) {
  BuildView{state_}.render(area, buf);
}

// j and k are matched on the character alone, so modifiers do not change the result.
std::optional<Scroll> scroll_key(const orvane_tui::KeyEvent& key) {
  using orvane_tui::KeyCode;
  switch (key.code) {
    case KeyCode::up:
      return Scroll::line_up;
    case KeyCode::down:
      return Scroll::line_down;
    case KeyCode::page_up:
      return Scroll::page_up;
    case KeyCode::page_down:
      return Scroll::page_down;
    case KeyCode::home:
      return Scroll::top;
    case KeyCode::end:
      return Scroll::bottom;
    case KeyCode::character:
      if (key.ch == U'k') {
        return Scroll::line_up;
      }
      if (key.ch == U'j') {
        return Scroll::line_down;
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

void TuiApp::on_key(const orvane_tui::KeyEvent& key) {
  if (const auto scroll = scroll_key(key)) {
    scroll_output(state_, *scroll);
  }
}

Result<void> FullScreenApp::run() {
  return run_on(orvane_tui::setup_terminal());
}

Result<void> FullScreenApp::run(orvane_tui::TerminalDevice device) {
  return run_on(orvane_tui::setup_terminal(device));
}

Result<void> FullScreenApp::run_on(
    orvane_tui::IoResult<orvane_tui::Terminal> terminal) {
  // When setup fails there is no terminal to restore, so the error goes back at once.
  if (!terminal) {
    return fail(io_error(terminal.error()));
  }
  Result<void> loop;
  while (running_) {
    // Checked first in every frame, so a stop also ends a display that has only just started.
    if (g_stop_requested.load(std::memory_order_relaxed)) {
      end(DisplayExit::stopped);
      break;
    }
    drain_events();
    // drain_events may have ended the display, and then no further frame is drawn.
    if (!running_) {
      break;  // the work is over; the summary goes to the normal screen
    }
    const auto drawn =
        terminal->draw([this](orvane_tui::Buffer& buf, orvane_tui::Rect area) {
          draw(area, buf);
        });
    // A failed draw or key poll stops the loop but still falls through to the restore below.
    if (!drawn) {
      loop = fail(io_error(drawn.error()));
      break;
    }
    // This wait is what paces the loop.
    const auto keys = terminal->poll_keys(kFrameInterval);
    if (!keys) {
      loop = fail(io_error(keys.error()));
      break;
    }
    for (const auto& key : *keys) {
      handle_key(key);
      // Keys after the one that ended the display are dropped.
      if (!running_) {
        break;
      }
    }
  }
  // Runs on every way out of the loop; its error takes precedence over the loop's.
  const auto restored = orvane_tui::restore_terminal(*terminal);
  if (!restored) {
    return fail(io_error(restored.error()));
  }
  return loop;
}

}  // namespace orvane_builder::progress
