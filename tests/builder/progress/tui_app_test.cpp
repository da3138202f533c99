/*
 * Tests TuiApp, the full-screen display for one build, and the run loop that PipelineApp shares
 * with it. TuiApp reads events from a channel: drain_events applies all waiting events to its
 * state and notices once every sender is gone, handle_key scrolls the output or ends the display,
 * and run drives a terminal in raw mode on the alternate screen until the display ends, then
 * restores it. The run tests use a pseudo-terminal from openpty, typing into its master side and
 * reading back what was drawn.
 */
#include "builder/progress/tui_app.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "builder/progress/pipeline_app.hpp"

namespace orvane_builder::progress {
namespace {

using namespace orvane_builder::image_build;
using orvane_tui::KeyCode;
using orvane_tui::KeyEvent;
using orvane_tui::KeyModifier;

TEST(TuiApp, DrainAppliesWaitingEventsAndNoticesTheEnd) {
  auto [tx, rx] = channel<BuildEvent>();
  TuiApp app(std::move(rx));
  tx.send(StageStarted{0, std::nullopt, "alpine"});
  tx.send(Output{"hello", false});
  app.drain_events();
  EXPECT_EQ(app.state().stages.size(), 1U);
  EXPECT_EQ(app.state().output.size(), 1U);
  // A sender is still alive, so the channel is only empty, not closed.
  EXPECT_FALSE(app.state().completed);  // a sender is still there

  { auto gone = std::move(tx); }
  // The only sender left without a BuildComplete or BuildFailed, so the drain ends the build with
  // an error and closes the display with build_ended, not plain.
  app.drain_events();
  EXPECT_TRUE(app.state().completed);
  EXPECT_EQ(app.state().error, "Build ended unexpectedly");
  EXPECT_FALSE(app.running());  // the display closes by itself
  EXPECT_EQ(app.exit_reason(), DisplayExit::build_ended);
}

TEST(TuiApp, KeysQuitOrScroll) {
  struct Case {
    const char* name;
    KeyEvent key;
    bool running;         // false: left for plain output
    std::size_t scroll;  // from 10 with 30 lines
  };
  // Ctrl-C signals the process; the end-to-end test drives it.
  const Case cases[] = {
      {"q", KeyEvent::character('q'), false, 10},
      {"Esc", KeyEvent::key(KeyCode::escape), false, 10},
      {"modifiers do not matter", KeyEvent::character('q', KeyModifier::alt),
       false, 10},
      {"other letters", KeyEvent::character('x'), true, 10},
      {"k", KeyEvent::character('k'), true, 9},
      {"Up", KeyEvent::key(KeyCode::up), true, 9},
      {"j", KeyEvent::character('j'), true, 11},
      {"Down", KeyEvent::key(KeyCode::down), true, 11},
      {"PageUp", KeyEvent::key(KeyCode::page_up), true, 0},
      {"PageDown", KeyEvent::key(KeyCode::page_down), true, 20},
      {"Home", KeyEvent::key(KeyCode::home), true, 0},
      {"End", KeyEvent::key(KeyCode::end), true, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = channel<BuildEvent>();
    TuiApp app(std::move(rx));
    for (int i = 0; i < 30; ++i) {
      tx.send(Output{"line", false});
    }
    app.drain_events();
    // Ten Ups bring output_scroll down from 20 (End shows 20 is its largest value for 30 lines) to
    // 10, so each key starts away from both ends.
    for (int i = 0; i < 10; ++i) {
      app.handle_key(KeyEvent::key(KeyCode::up));
    }
    ASSERT_EQ(app.state().output_scroll, 10U);
    app.handle_key(c.key);
    EXPECT_EQ(app.running(), c.running);
    // Only keys that end the display set an exit reason, and both q and Esc give plain.
    if (!c.running) {
      EXPECT_EQ(app.exit_reason(), DisplayExit::plain);
    }
    EXPECT_EQ(app.state().output_scroll, c.scroll);
  }
}

// Owns both ends of a 60x20 pseudo-terminal: the code under test gets the slave side for input and
// output, and the test works the master side.
class Pty {
 public:
  Pty() {
    winsize ws{};
    ws.ws_col = 60;
    ws.ws_row = 20;
    ok_ = ::openpty(&master_, &slave_, nullptr, nullptr, &ws) == 0;
  }
  ~Pty() {
    ::close(master_);
    ::close(slave_);
  }
  bool ok() const { return ok_; }
  orvane_tui::TerminalDevice device() const { return {slave_, slave_}; }
  // Bytes written to the master arrive on the slave as typed keys.
  void type(std::string_view keys) const {
    ASSERT_EQ(::write(master_, keys.data(), keys.size()),
              static_cast<ssize_t>(keys.size()));
  }
  // What the program wrote, read until the program is done.
  std::string written() const {
    std::string out;
    pollfd p{master_, POLLIN, 0};
    // A zero timeout reads only what is already buffered and stops once nothing more is waiting,
    // so this never blocks.
    while (::poll(&p, 1, 0) > 0) {
      char buf[65536];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) {
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // Canonical mode off means raw; the tests expect false after run to show that the terminal
  // settings were restored.
  bool raw() const {
    termios t{};
    ::tcgetattr(slave_, &t);
    return (t.c_lflag & ICANON) == 0;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  bool ok_ = false;
};

TEST(TuiAppRun, DrawsUntilQAndGivesTheTerminalBack) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  auto [tx, rx] = channel<BuildEvent>();
  tx.send(StageStarted{0, "web", "alpine"});
  TuiApp app(std::move(rx));
  pty.type("q");  // read once raw mode is on
  const auto result = app.run(pty.device());
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_FALSE(app.running());
  EXPECT_FALSE(pty.raw());
  const std::string screen = pty.written();
  // 1049h enters the alternate screen and 25l hides the cursor; the output must end with their
  // reverses, so nothing is drawn after the terminal is given back.
  EXPECT_NE(screen.find("\x1b[?1049h\x1b[?25l"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Stage 1/1: web (alpine)"), std::string::npos);
  EXPECT_TRUE(screen.ends_with("\x1b[?1049l\x1b[?25h"));
}

// The pipeline display shares the loop: builds on other threads open their
// channels and end, the run finishes, and the display closes by itself.
TEST(PipelineAppRun, ClosesOnceTheRunOnAnotherThreadHasFinished) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  auto channels = std::make_shared<ImageChannels>();
  PipelineState rows;
  add_row(rows, "base", 0, {});
  add_row(rows, "app", 1, {"base"});
  PipelineApp app(std::move(rows), channels);
  // The jthread opens, feeds and drops each image's channel, then calls finish; run may close only
  // after the finish and the last sender are both seen.
  std::jthread run([channels] {
    for (const char* image : {"base", "app"}) {
      if (auto tx = channels->open(image)) {
        tx->send(StageStarted{0, std::nullopt, "busybox", 1, 1});
        tx->send(BuildComplete{"sha256:1"});
      }
    }
    channels->finish();
  });
  const auto result = app.run(pty.device());
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(app.exit_reason(), DisplayExit::build_ended);
  EXPECT_EQ(app.state().rows[1].status, ImageStatus::done);
  EXPECT_FALSE(pty.raw());
}

TEST(TuiAppRun, SetupFailureReturnsTheErrorWithoutWriting) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto [tx, rx] = channel<BuildEvent>();
  TuiApp app(std::move(rx));
  // A pipe is not a terminal, so reading its terminal mode fails during setup.
  const auto result = app.run(orvane_tui::TerminalDevice{fds[0], fds[1]});
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().display().starts_with(
      "IO error: Cannot read the terminal mode"))
      << result.error().display();
  pollfd p{fds[0], POLLIN, 0};
  // Nothing to read shows run failed before writing anything, not even the alternate-screen
  // switch.
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  ::close(fds[0]);
  ::close(fds[1]);
}

// Exits 0 when a display asked to stop before it starts ends by itself and
// gives the terminal back.
void run_after_stop_request() {
  Pty pty;
  auto channel_ends = channel<BuildEvent>();
  TuiApp app(std::move(channel_ends.second));
  // The request comes before run, so the loop has to honour a stop that is already pending without
  // any key.
  request_display_stop();
  const auto result = app.run(pty.device());
  // Zero only if run succeeded and canonical mode was restored.
  std::exit(result.has_value() && !pty.raw() ? 0 : 1);
}

TEST(TuiAppRunDeathTest, StopRequestClosesTheDisplayWithoutAKey) {
  // In a child process: the request is process-wide and stays set.
  EXPECT_EXIT(run_after_stop_request(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvane_builder::progress
