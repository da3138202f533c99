#include <gtest/gtest.h>

#include <string>

#include "builder/progress/pipeline_app.hpp"
#include "builder/progress/pipeline_state.hpp"
#include "builder/progress/pipeline_view.hpp"

namespace orvane_builder::progress {
namespace {

using namespace orvane_builder::image_build;
using namespace std::chrono_literals;
using orvane_tui::KeyCode;
using orvane_tui::KeyEvent;

// base and tools in the first wave; app needs base, worker needs app.
PipelineState four_images(bool fail_fast = true) {
  PipelineState state;
  state.fail_fast = fail_fast;
  add_row(state, "base", 0, {});
  add_row(state, "tools", 0, {});
  add_row(state, "app", 1, {"base"});
  add_row(state, "worker", 2, {"app"});
  return state;
}

std::string statuses(const PipelineState& state) {
  std::string out;
  for (const auto& row : state.rows) {
    out += (out.empty() ? "" : " ") + std::string(status_name(row.status));
  }
  return out;
}

// One step of a one-stage build: its start, and its end unless it fails.
void one_step(PipelineState& state, std::string_view image, bool cached,
              bool fails) {
  apply_image_event(state, image,
                    StageStarted{0, std::nullopt, "busybox", 1, 1});
  apply_image_event(state, image, InstructionStarted{0, 0, "RUN make", 1, 1});
  apply_image_event(state, image, Output{"compiling", false});
  if (fails) {
    apply_image_event(state, image, BuildFailed{"exit code 2", 0, 0});
    return;
  }
  apply_image_event(state, image, InstructionComplete{0, 0, cached, 5});
  apply_image_event(state, image, BuildComplete{"sha256:1"});
}

TEST(PipelineState, RowsFollowEachImagesBuild) {
  PipelineState state = four_images();
  const auto t0 = DisplayClock::time_point{};
  EXPECT_EQ(statuses(state), "waiting waiting waiting waiting");
  EXPECT_EQ(current_step(state.rows[0]), "");
  EXPECT_EQ(elapsed_text(state.rows[0], t0), "");

  build_started(state, "base", t0);
  build_started(state, "tools", t0);
  apply_image_event(state, "base",
                    StageStarted{0, std::nullopt, "busybox", 1, 2});
  apply_image_event(state, "base",
                    InstructionStarted{0, 1, "COPY a.txt /", 1, 2});
  EXPECT_EQ(statuses(state), "building building waiting waiting");
  EXPECT_EQ(current_step(state.rows[0]), "STEP 2/2: COPY a.txt /");
  EXPECT_EQ(elapsed_text(state.rows[0], t0 + 3s), "3s");

  apply_image_event(state, "base", InstructionComplete{0, 1, false, 5});
  apply_image_event(state, "base", BuildComplete{"sha256:1"});
  build_ended(state, "base", t0 + 4s);
  one_step(state, "tools", /*cached=*/true, /*fails=*/false);
  build_ended(state, "tools", t0 + 1s);
  EXPECT_EQ(statuses(state), "done cached waiting waiting");
  // An ended build's time stops; the last step stays shown.
  EXPECT_EQ(elapsed_text(state.rows[0], t0 + 99s), "4s");
  EXPECT_EQ(current_step(state.rows[0]), "STEP 2/2: COPY a.txt /");

  // A build whose events end without a result failed.
  build_started(state, "app", t0);
  build_ended(state, "app", t0 + 125s);
  EXPECT_EQ(statuses(state), "done cached failed skipped");
  EXPECT_EQ(elapsed_text(state.rows[2], t0), "2m05s");
  EXPECT_EQ(current_step(state.rows[3]), "needs app");
}

// The rows the run will not build, as the run decides them.
TEST(PipelineState, AFailureSkipsWhatTheRunWillNotBuild) {
  struct Case {
    const char* failing;
    bool fail_fast;
    const char* expected;  // base tools app worker, once the failing one ended
  };
  const Case cases[] = {
      // Fail-fast starts no later wave; a dependency's failure names it.
      {"tools", true, "building failed skipped skipped"},
      {"base", true, "failed building skipped skipped"},
      // Without fail-fast only what needs the failed image is skipped, and
      // what needs a skipped one.
      {"tools", false, "building failed waiting waiting"},
      {"base", false, "failed building skipped skipped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.failing) + (c.fail_fast ? " fail-fast" : ""));
    PipelineState state = four_images(c.fail_fast);
    build_started(state, "base", {});
    build_started(state, "tools", {});
    one_step(state, c.failing, false, /*fails=*/true);
    build_ended(state, c.failing, {});
    EXPECT_EQ(statuses(state), c.expected);
  }
  PipelineState state = four_images(true);
  build_started(state, "tools", {});
  build_ended(state, "tools", {});
  EXPECT_EQ(state.rows[2].skip_reason, "the run stopped at the first failure");
  // The worker needs a skipped image: that is the reason given.
  EXPECT_EQ(state.rows[3].skip_reason, "needs app");
}

TEST(PipelineState, TheShownImageFollowsTheRunUntilTheUserChooses) {
  PipelineState state = four_images();
  EXPECT_EQ(state.selected(), 0U);
  build_started(state, "base", {});
  build_started(state, "tools", {});
  EXPECT_EQ(state.selected(), 0U);  // the first one building
  build_ended(state, "base", DisplayClock::time_point{} + 1s);
  EXPECT_EQ(state.selected(), 1U);
  build_ended(state, "tools", DisplayClock::time_point{} + 2s);
  EXPECT_EQ(state.selected(), 1U);  // nothing runs: the last one ended

  move_selection(state, -1);
  EXPECT_EQ(state.selected(), 0U);
  build_started(state, "app", {});
  EXPECT_EQ(state.selected(), 0U);  // chosen: it stays
  move_selection(state, 10);
  EXPECT_EQ(state.selected(), 3U);
  move_selection(state, -10);
  EXPECT_EQ(state.selected(), 0U);
}

TEST(PipelineState, FailedImagesLeaveTheirFailingStepNamed) {
  PipelineState state = four_images(false);
  one_step(state, "base", false, false);
  one_step(state, "tools", false, true);
  build_ended(state, "tools", {});
  EXPECT_EQ(failed_images_lines(state, 30),
            (std::vector<std::string>{"[tools] [1/1] STEP 1/1: RUN make",
                                      "[tools]      compiling"}));
}

TEST(PipelineView, RowsAndTheShownImagesOutput) {
  PipelineState state = four_images();
  const auto t0 = DisplayClock::time_point{};
  build_started(state, "base", t0);
  build_started(state, "tools", t0);
  one_step(state, "tools", false, false);
  build_ended(state, "tools", t0 + 2s);
  apply_image_event(state, "base",
                    StageStarted{0, std::nullopt, "busybox", 1, 1});
  apply_image_event(state, "base",
                    InstructionStarted{0, 0, "RUN sleep 5", 1, 1});
  apply_image_event(state, "base", Output{"base says hi", false});

  orvane_tui::Buffer buf(orvane_tui::Rect{0, 0, 70, 16});
  PipelineView{state, t0 + 7s}.render(buf.area(), buf);
  EXPECT_TRUE(buf.row_text(0).starts_with("┌ Images 1/4 ─")) << buf.row_text(0);
  EXPECT_EQ(
      buf.row_text(1),
      "│▶ base   wave 1  building 7s      STEP 1/1: RUN sleep 5             │");
  EXPECT_EQ(
      buf.row_text(2),
      "│  tools  wave 1  done     2s      STEP 1/1: RUN make                │");
  EXPECT_EQ(
      buf.row_text(3),
      "│  app    wave 2  waiting                                            │");
  EXPECT_EQ(buf.at(18, 1).fg, orvane_tui::Color::yellow);
  EXPECT_TRUE(buf.row_text(6).starts_with("┌ Output: base ─"))
      << buf.row_text(6);
  EXPECT_TRUE(buf.row_text(7).starts_with("│base says hi ")) << buf.row_text(7);

  // Too small a frame draws what fits and nothing outside it.
  orvane_tui::Buffer tiny(orvane_tui::Rect{0, 0, 12, 4});
  PipelineView{state, t0}.render(tiny.area(), tiny);
  EXPECT_TRUE(tiny.row_text(0).starts_with("┌ Images")) << tiny.row_text(0);
}

TEST(PipelineApp, ReadsEveryImagesChannelAndClosesWhenTheRunHasEnded) {
  auto channels = std::make_shared<ImageChannels>();
  PipelineApp app(four_images(), channels);
  auto base = channels->open("base");
  auto tools = channels->open("tools");
  ASSERT_TRUE(base && tools);
  base->send(StageStarted{0, std::nullopt, "busybox", 1, 1});
  base->send(Output{"from base", false});
  app.drain_events();
  EXPECT_EQ(statuses(app.state()), "building building waiting waiting");
  EXPECT_EQ(app.state().rows[0].build.output.size(), 1U);

  { auto gone = std::move(*base); }
  app.drain_events();
  EXPECT_EQ(app.state().rows[0].status, ImageStatus::failed);
  EXPECT_TRUE(app.running());  // tools still runs

  // The running build is shown; Up/Down choose another; q leaves with
  // tools still running.
  EXPECT_EQ(app.state().selected(), 1U);
  app.handle_key(KeyEvent::key(KeyCode::down));
  EXPECT_EQ(app.state().selected(), 2U);
  app.handle_key(KeyEvent::character('k'));
  app.handle_key(KeyEvent::character('k'));
  EXPECT_EQ(app.state().selected(), 0U);
  app.handle_key(KeyEvent::character('q'));
  EXPECT_FALSE(app.running());
  EXPECT_EQ(app.exit_reason(), DisplayExit::plain);
  // Opened after the last drain: handed on too.
  const auto later = channels->open("app");
  ASSERT_TRUE(later);
  const auto rest = std::move(app).take_running();
  ASSERT_EQ(rest.size(), 2U);
  EXPECT_EQ(rest[0].image, "tools");
  EXPECT_EQ(rest[1].image, "app");
  EXPECT_FALSE(channels->open("worker"));  // the printers take it
}

TEST(PipelineApp, ClosesOnceTheRunHasFinishedAndEveryBuildIsRead) {
  auto channels = std::make_shared<ImageChannels>();
  PipelineApp app(four_images(), channels);
  auto base = channels->open("base");
  ASSERT_TRUE(base);
  base->send(BuildComplete{"sha256:1"});
  channels->finish();
  app.drain_events();
  EXPECT_TRUE(app.running());  // base's sender is still there
  { auto gone = std::move(*base); }
  app.drain_events();
  EXPECT_FALSE(app.running());
  EXPECT_EQ(app.exit_reason(), DisplayExit::build_ended);
  EXPECT_EQ(statuses(app.state()), "done waiting waiting waiting");
}

}  // namespace
}  // namespace orvane_builder::progress
