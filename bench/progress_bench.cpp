// Cost of the progress displays for a build step that prints 200,000 lines:
// applying the events to the full-screen state, drawing frames (which must
// not grow with the number of lines), and the plain printer.
//
//   build/bench/progress_bench

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "builder/progress/build_view.hpp"
#include "builder/progress/plain_output.hpp"
#include "builder/progress/tui_app.hpp"
#include "tui/terminal/frame_diff.hpp"

namespace {

namespace image_build = orvane_builder::image_build;
namespace progress = orvane_builder::progress;
using orvane_tui::Buffer;
using orvane_tui::Rect;

constexpr int kLines = 200000;
constexpr Rect kScreen{0, 0, 120, 40};

std::string line_text(int i) {
  return "npm http fetch GET 200 https-example/package-" + std::to_string(i) +
         ".tgz 42ms (cache miss)";
}

// A running build with `lines` output lines already received.
progress::BuildState state_with(int lines) {
  progress::BuildState state;
  progress::apply_event(state, image_build::StageStarted{0, "deps", "node:20"});
  progress::apply_event(state, image_build::InstructionStarted{0, 0, "RUN npm ci"});
  for (int i = 0; i < lines; ++i) {
    progress::apply_event(state, image_build::Output{line_text(i), i % 7 == 0});
  }
  return state;
}

void fill(image_build::EventSender& tx, int from, int count) {
  for (int i = from; i < from + count; ++i) {
    tx.send(image_build::Output{line_text(i), i % 7 == 0});
  }
}

// Draining the channel into the state, no drawing: the per-line cost.
void BM_TuiDrainOutputEvents(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto [tx, rx] = image_build::channel<image_build::BuildEvent>();
    progress::TuiApp app(std::move(rx));
    fill(tx, 0, kLines);
    state.ResumeTiming();
    app.drain_events();
    benchmark::DoNotOptimize(app.state().output.size());
  }
  state.counters["per_line"] =
      benchmark::Counter(kLines, benchmark::Counter::kIsIterationInvariantRate |
                                     benchmark::Counter::kInvert);
}
BENCHMARK(BM_TuiDrainOutputEvents)->Unit(benchmark::kMillisecond);

// One frame (view + changed cells) with N lines held: flat in N, since only
// the visible lines are formatted.
void BM_TuiFrame(benchmark::State& state) {
  const progress::BuildState build_state =
      state_with(static_cast<int>(state.range(0)));
  Buffer previous(kScreen);
  Buffer current(kScreen);
  for (auto _ : state) {
    current.reset();
    progress::BuildView{build_state}.render(kScreen, current);
    benchmark::DoNotOptimize(orvane_tui::render_changes(previous, current));
    std::swap(previous, current);
  }
}
BENCHMARK(BM_TuiFrame)
    ->Arg(10)
    ->Arg(1000)
    ->Arg(kLines)
    ->Unit(benchmark::kMicrosecond);

// The whole display side of a 200,000-line step that takes 10 s: every
// event applied, 200 frames (20 a second) drawn while lines keep coming.
void BM_TuiWholeStep(benchmark::State& state) {
  constexpr int kFrames = 200;
  for (auto _ : state) {
    auto [tx, rx] = image_build::channel<image_build::BuildEvent>();
    progress::TuiApp app(std::move(rx));
    Buffer previous(kScreen);
    Buffer current(kScreen);
    for (int f = 0; f < kFrames; ++f) {
      state.PauseTiming();
      fill(tx, f * (kLines / kFrames), kLines / kFrames);
      state.ResumeTiming();
      app.drain_events();
      current.reset();
      progress::BuildView{app.state()}.render(kScreen, current);
      benchmark::DoNotOptimize(orvane_tui::render_changes(previous, current));
      std::swap(previous, current);
    }
  }
  state.counters["per_line"] =
      benchmark::Counter(kLines, benchmark::Counter::kIsIterationInvariantRate |
                                     benchmark::Counter::kInvert);
}
BENCHMARK(BM_TuiWholeStep)->Unit(benchmark::kMillisecond);

// The plain printer's loop writing 200,000 lines to /dev/null.
void BM_PlainPrinter(benchmark::State& state) {
  std::ofstream null("/dev/null");
  for (auto _ : state) {
    state.PauseTiming();
    auto [tx, rx] = image_build::channel<image_build::BuildEvent>();
    fill(tx, 0, kLines);
    { auto gone = std::move(tx); }
    state.ResumeTiming();
    progress::print_events(rx, progress::PlainOutput{true, true}, null);
  }
  state.counters["per_line"] =
      benchmark::Counter(kLines, benchmark::Counter::kIsIterationInvariantRate |
                                     benchmark::Counter::kInvert);
}
BENCHMARK(BM_PlainPrinter)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
