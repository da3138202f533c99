#pragma once

// One frame of the full-screen display, drawn from a BuildState: progress
// block, the current stage's instructions, the output (or the result) and a
// line of key help. A pure function of the state and the frame size.

#include <string>

#include "builder/progress/build_state.hpp"
#include "tui/buffer.hpp"

namespace orvane_builder::progress {

// "Initializing..." before the first stage, else
// "Stage {n}/{total}: {name }({base_image})".
std::string stage_summary(const BuildState& state);

// The build's output in a pane titled `title`; it follows the newest lines
// unless scrolled up.
void render_output(const BuildState& state, std::string title,
                   orvane_tui::Rect area, orvane_tui::Buffer& buf);

struct BuildView {
  const BuildState& state;

  // Rows top to bottom: progress (4 lines), stage (at least 6), output (at
  // least 8, and every spare line), footer (1). On a shorter frame the
  // progress block and footer are served first, then the stage and output
  // blocks get what is left, in that order.
  void render(orvane_tui::Rect area, orvane_tui::Buffer& buf) const;
};

}  // namespace orvane_builder::progress
