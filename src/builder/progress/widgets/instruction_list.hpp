#pragma once

// The instructions of one stage, one per row: a status icon, a blank, the
// text (cut to fit) and a " [cached]" marker for reused results. Long lists
// show a window that keeps the current instruction in the middle.

#include <cstddef>
#include <span>

#include "builder/progress/build_state.hpp"
#include "tui/buffer.hpp"

namespace orvane_builder::progress {

struct InstructionList {
  std::span<const InstructionState> instructions;
  std::size_t current = 0;

  // 1. Window: all when they fit; otherwise h rows starting at 0 while the
  //    current one is in the first half page, at count - h near the end,
  //    else at current - h/2.
  // 2. Icon ○ ▶ ✓ ✗ in column 0, text from column 2, coloured by status.
  // 3. A text longer than width - 2 bytes is cut (on a character boundary)
  //    to width - 5 bytes plus "...".
  // 4. Cached: " [cached]" in dim cyan right after the text, at most at
  //    column width - 9, when it fits.
  void render(orvane_tui::Rect area, orvane_tui::Buffer& buf) const;
};

// The first instruction shown when `count` instructions with the current
// one at `current` go into `height` rows.
std::size_t first_shown(std::size_t count, std::size_t current,
                        std::size_t height);

}  // namespace orvane_builder::progress
