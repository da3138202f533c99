/*
 * Maintains the pipeline display's model. A row moves from waiting to building when its channel
 * opens, takes its build's events, and on close becomes done, cached or failed. Each close then
 * runs mark_skipped over every waiting row. selected decides whose output is shown, following
 * running builds until the user moves the selection. The remaining functions format a row's step,
 * its elapsed time and the failure lines for the view and the final report. Every function finds
 * rows by image name and ignores unknown names.
 */
#include "builder/progress/pipeline_state.hpp"

#include <algorithm>
#include <utility>

#include "builder/text.hpp"

namespace orvane_builder::progress {
namespace {

bool gone(ImageStatus status) {
  return status == ImageStatus::failed || status == ImageStatus::skipped;
}

// Waiting rows that the run will not build: a dependency failed or was
// skipped, or (fail-fast) an earlier wave had a failure. Rows are in wave
// order and dependencies sit in earlier waves, so one pass is enough.
void mark_skipped(PipelineState& state) {
  // The earliest wave with a failure; under fail-fast, a failure in wave 1 skips waiting rows in
  // wave 2 and later, but not those in wave 1.
  std::optional<std::size_t> failed_wave;
  for (auto& row : state.rows) {
    if (row.status == ImageStatus::failed &&
        (!failed_wave || row.wave < *failed_wave)) {
      failed_wave = row.wave;
    }
  }
  for (auto& row : state.rows) {
    if (row.status != ImageStatus::waiting) {
      continue;
    }
    std::string missing;
    for (const auto& dependency : row.depends_on) {
      const ImageRow* other = state.find(dependency);
      // Dependencies missing from the table are ignored; a row skipped here is already gone when
      // its dependents later in the same pass check it.
      if (other != nullptr && gone(other->status)) {
        // With dependencies a and b both gone, the reason reads "needs a, b".
        missing += (missing.empty() ? "needs " : ", ") + dependency;
      }
    }
    if (!missing.empty()) {
      row.status = ImageStatus::skipped;
      row.skip_reason = std::move(missing);
    } else if (state.fail_fast && failed_wave && *failed_wave < row.wave) {
      row.status = ImageStatus::skipped;
      row.skip_reason = "the run stopped at the first failure";
    }
  }
}

bool all_cached(const BuildState& build) {
  bool any = false;
  for (const auto& stage : build.stages) {
    for (const auto& instruction : stage.instructions) {
      const auto* complete = std::get_if<Complete>(&instruction.status);
      // Any step that is not complete, or complete but not cached, makes the image done rather
      // than cached.
      if (complete == nullptr || !complete->cached) {
        return false;
      }
      any = true;
    }
  }
  // A build with no instructions at all counts as not cached.
  return any;
}

}  // namespace

std::string_view status_name(ImageStatus status) {
  switch (status) {
    case ImageStatus::waiting:
      return "waiting";
    case ImageStatus::building:
      return "building";
    case ImageStatus::cached:
      return "cached";
    case ImageStatus::done:
      return "done";
    case ImageStatus::failed:
      return "failed";
    case ImageStatus::skipped:
      return "skipped";
  }
  return "";
}

ImageRow* PipelineState::find(std::string_view image) {
  for (auto& row : rows) {
    if (row.name == image) {
      return &row;
    }
  }
  return nullptr;
}

std::size_t PipelineState::selected() const {
  if (rows.empty()) {
    return 0;
  }
  if (chosen) {
    // A chosen index past the end is clamped to the last row.
    return std::min(*chosen, rows.size() - 1);
  }
  std::optional<std::size_t> last_ended;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].status == ImageStatus::building) {
      return i;
    }
    // With equal end times, >= picks the later row.
    if (rows[i].ended &&
        (!last_ended || *rows[i].ended >= *rows[*last_ended].ended)) {
      last_ended = i;
    }
  }
  // When no row is building and none has ended, the first row is shown.
  return last_ended.value_or(0);
}

void add_row(PipelineState& state, std::string name, std::size_t wave,
             std::vector<std::string> depends_on) {
  ImageRow row;
  row.name = std::move(name);
  row.wave = wave;
  row.depends_on = std::move(depends_on);
  state.rows.push_back(std::move(row));
}

void build_started(PipelineState& state, std::string_view image,
                   DisplayClock::time_point now) {
  if (ImageRow* row = state.find(image)) {
    row->status = ImageStatus::building;
    row->started = now;
  }
}

void apply_image_event(PipelineState& state, std::string_view image,
                       image_build::BuildEvent event) {
  if (ImageRow* row = state.find(image)) {
    apply_event(row->build, std::move(event));
  }
}

void build_ended(PipelineState& state, std::string_view image,
                 DisplayClock::time_point now) {
  ImageRow* row = state.find(image);
  if (row == nullptr) {
    return;
  }
  events_closed(row->build);
  row->ended = now;
  // A build closed without build_started gets a start equal to its end, so its elapsed time reads
  // "0s".
  if (!row->started) {
    row->started = now;
  }
  if (row->build.error) {
    row->status = ImageStatus::failed;
  } else {
    row->status =
        all_cached(row->build) ? ImageStatus::cached : ImageStatus::done;
  }
  // Each end can make waiting rows unbuildable, so skipping is worked out again here.
  mark_skipped(state);
}

std::string current_step(const ImageRow& row) {
  if (row.status == ImageStatus::skipped) {
    return row.skip_reason;
  }
  const StageState* stage = row.build.current();
  // An instruction index past the stage's list gives an empty step instead of reading out of
  // range.
  if (stage == nullptr ||
      row.build.current_instruction >= stage->instructions.size()) {
    return "";
  }
  return stage->instructions[row.build.current_instruction].text;
}

std::string elapsed_text(const ImageRow& row, DisplayClock::time_point now) {
  if (!row.started) {
    return "";
  }
  const auto end = row.ended.value_or(now);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(end - *row.started)
          .count();
  if (seconds < 60) {
    // A negative span shows as "0s".
    return std::to_string(std::max<long long>(seconds, 0)) + "s";
  }
  const auto rest = seconds % 60;
  // 125 seconds gives 2 minutes with a rest of 5, padded to "2m05s".
  return std::to_string(seconds / 60) + "m" + (rest < 10 ? "0" : "") +
         std::to_string(rest) + "s";
}

void move_selection(PipelineState& state, int delta) {
  if (state.rows.empty()) {
    return;
  }
  const auto last = static_cast<long long>(state.rows.size() - 1);
  // Moves from the row currently shown, so the first key press starts from the row being followed;
  // from row 0, a delta of -1 stays at 0.
  const long long next =
      std::clamp(static_cast<long long>(state.selected()) + delta, 0LL, last);
  // Setting chosen stops the selection from following the builds from here on.
  state.chosen = static_cast<std::size_t>(next);
}

std::vector<std::string> failed_images_lines(const PipelineState& state,
                                             std::size_t limit) {
  std::vector<std::string> lines;
  for (const auto& row : state.rows) {
    for (const auto& line : failed_step_lines(row.build, limit)) {
      // Each failed-step line is prefixed with the row name after it has passed through
      // text::printable.
      lines.push_back("[" + text::printable(row.name) + "] " + line);
    }
  }
  return lines;
}

}  // namespace orvane_builder::progress
