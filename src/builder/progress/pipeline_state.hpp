#pragma once

// What the full-screen pipeline display knows: one row per image in wave
// order, each with its state, times and its build's own BuildState, plus the
// row whose output is shown. Owned by one thread; times are passed in, so
// that the model is the same under test.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "builder/image_build/event.hpp"
#include "builder/progress/build_state.hpp"

namespace orvane_builder::progress {

using DisplayClock = std::chrono::steady_clock;

enum class ImageStatus { waiting, building, cached, done, failed, skipped };

// "waiting", "building", "cached", "done", "failed", "skipped".
std::string_view status_name(ImageStatus status);

struct ImageRow {
  std::string name;
  std::size_t wave = 0;
  std::vector<std::string> depends_on;
  ImageStatus status = ImageStatus::waiting;
  std::optional<DisplayClock::time_point> started;
  std::optional<DisplayClock::time_point> ended;
  std::string skip_reason;  // "needs base", or the fail-fast stop
  BuildState build;
};

struct PipelineState {
  std::vector<ImageRow> rows;
  // Fail-fast starts no wave after one with a failure.
  bool fail_fast = true;
  // The row the user picked; until then the display follows the builds.
  std::optional<std::size_t> chosen;

  // The row whose output is shown: the chosen one, else the first row
  // building, else the row that ended last, else the first.
  std::size_t selected() const;
  ImageRow* find(std::string_view image);
};

void add_row(PipelineState& state, std::string name, std::size_t wave,
             std::vector<std::string> depends_on);

// The image's build has begun (its events are coming).
void build_started(PipelineState& state, std::string_view image,
                   DisplayClock::time_point now);
// One event of the image's build.
void apply_image_event(PipelineState& state, std::string_view image,
                       image_build::BuildEvent event);
// Every sender of the image's build is gone: the build has returned. The
// row becomes done (cached when every step was), or failed; rows that can
// no longer be built become skipped.
void build_ended(PipelineState& state, std::string_view image,
                 DisplayClock::time_point now);

// The step the row is at, as "STEP 2/3: RUN make": the running one, the
// failed one, the last one of a finished build; for a skipped row the
// reason; empty before the build starts.
std::string current_step(const ImageRow& row);

// Time since the build started, until it ended: "7s", "2m05s"; empty
// before it starts.
std::string elapsed_text(const ImageRow& row, DisplayClock::time_point now);

// Moves the selection by `delta` rows (clamped); the user has chosen from
// then on.
void move_selection(PipelineState& state, int delta);

// The failed builds' failing steps, each line prefixed "[image] ", with
// at most `limit` output lines each.
std::vector<std::string> failed_images_lines(const PipelineState& state,
                                             std::size_t limit);

}  // namespace orvane_builder::progress
