#pragma once

// One frame of the full-screen pipeline display, drawn from a
// PipelineState: a table of images (wave, state, elapsed time, current
// step), the selected image's output, and a line of key help. A pure
// function of the state, the time and the frame size.

#include "builder/progress/pipeline_state.hpp"
#include "tui/buffer.hpp"

namespace orvane_builder::progress {

struct PipelineView {
  const PipelineState& state;
  DisplayClock::time_point now;

  // Rows top to bottom: the image table (a row per image and its border,
  // at most half the frame; a longer list scrolls to keep the selected row
  // in view), the output (at least 6, and every spare line), footer (1).
  // The selected row starts with "▶".
  void render(orvane_tui::Rect area, orvane_tui::Buffer& buf) const;
};

}  // namespace orvane_builder::progress
