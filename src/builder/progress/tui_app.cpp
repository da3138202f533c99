#include "builder/progress/tui_app.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <utility>

#include "builder/progress/build_view.hpp"

namespace orvane_builder::progress {
namespace {

constexpr std::chrono::milliseconds kFrameInterval{50};

std::atomic<bool> g_stop_requested{false};

BuildError io_error(const orvane_tui::IoError& e) {
  return IoError{OsError{e.code, e.message}};
}

}  // namespace

void request_display_stop() noexcept {
  g_stop_requested.store(true, std::memory_order_relaxed);
}

TuiApp::TuiApp(image_build::EventReceiver receiver)
    : receiver_(std::move(receiver)) {}

void TuiApp::drain_events() {
  while (true) {
    std::optional<image_build::BuildEvent> event;
    switch (receiver_.try_recv(event)) {
      case image_build::TryRecv::value:
        apply_event(state_, std::move(*event));
        break;
      case image_build::TryRecv::closed:
        events_closed(state_);
        running_ = false;  // the build is over: the display closes
        exit_ = DisplayExit::build_ended;
        return;
      case image_build::TryRecv::empty:
        return;
    }
  }
}

void TuiApp::handle_key(const orvane_tui::KeyEvent& key) {
  using orvane_tui::KeyCode;
  if (key.code == KeyCode::character && key.ch == U'c' &&
      (static_cast<unsigned>(key.modifiers) &
       static_cast<unsigned>(orvane_tui::KeyModifier::ctrl)) != 0) {
    // Raw mode turned the key into a byte; the process gets its signal.
    ::kill(::getpid(), SIGINT);
    return;
  }
  switch (key.code) {
    case KeyCode::escape:
      running_ = false;
      exit_ = DisplayExit::plain;
      return;
    case KeyCode::up:
      scroll_output(state_, Scroll::line_up);
      return;
    case KeyCode::down:
      scroll_output(state_, Scroll::line_down);
      return;
    case KeyCode::page_up:
      scroll_output(state_, Scroll::page_up);
      return;
    case KeyCode::page_down:
      scroll_output(state_, Scroll::page_down);
      return;
    case KeyCode::home:
      scroll_output(state_, Scroll::top);
      return;
    case KeyCode::end:
      scroll_output(state_, Scroll::bottom);
      return;
    case KeyCode::character:
      break;
    default:
      return;
  }
  switch (key.ch) {
    case U'q':
      running_ = false;
      exit_ = DisplayExit::plain;
      break;
    case U'k':
      scroll_output(state_, Scroll::line_up);
      break;
    case U'j':
      scroll_output(state_, Scroll::line_down);
      break;
    default:
      break;
  }
}

Result<void> TuiApp::run() { return run_on(orvane_tui::setup_terminal()); }

Result<void> TuiApp::run(orvane_tui::TerminalDevice device) {
  return run_on(orvane_tui::setup_terminal(device));
}

Result<void> TuiApp::run_on(
    orvane_tui::IoResult<orvane_tui::Terminal> terminal) {
  if (!terminal) {
    return fail(io_error(terminal.error()));
  }
  Result<void> loop;
  while (running_) {
    if (g_stop_requested.load(std::memory_order_relaxed)) {
      running_ = false;
      exit_ = DisplayExit::stopped;
      break;
    }
    drain_events();
    if (!running_) {
      break;  // the build is over; the summary goes to the normal screen
    }
    const auto drawn =
        terminal->draw([this](orvane_tui::Buffer& buf, orvane_tui::Rect area) {
          BuildView{state_}.render(area, buf);
        });
    if (!drawn) {
      loop = fail(io_error(drawn.error()));
      break;
    }
    const auto keys = terminal->poll_keys(kFrameInterval);
    if (!keys) {
      loop = fail(io_error(keys.error()));
      break;
    }
    for (const auto& key : *keys) {
      handle_key(key);
      if (!running_) {
        break;
      }
    }
  }
  const auto restored = orvane_tui::restore_terminal(*terminal);
  if (!restored) {
    return fail(io_error(restored.error()));
  }
  return loop;
}

}  // namespace orvane_builder::progress
