#pragma once

// A bordered, titled window onto a long list of lines, starting at a
// requested line, with a position indicator when the list is longer than the
// window. Only the lines in the window are looked at.

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "tui/buffer.hpp"

namespace orvane_tui {

// One line of the pane; `warning` lines are shown in the warning colour.
struct PaneLine {
  std::string_view text;
  bool warning = false;
};

// A borrowed list of lines: how many there are and how to get line `i`. The
// texts must outlive the render call.
struct PaneLines {
  std::size_t count = 0;
  std::function<PaneLine(std::size_t)> at;

  static PaneLines of(std::span<const PaneLine> lines) {
    return PaneLines{lines.size(), [lines](std::size_t i) { return lines[i]; }};
  }
};

struct ScrollablePane {
  std::string title;  // shown as " {title} "
  PaneLines lines;
  std::size_t scroll = 0;  // requested first line; clamped when drawing
  Style border_style;
  std::string placeholder;  // shown when there are no lines

  // 1. Block with " {title} "; stop if its inner area is empty.
  // 2. No lines: the placeholder in dark gray italics.
  // 3. Lines from min(scroll, count - height) on, one per row: warning lines
  //    yellow, others white; a line longer than the width (in bytes) is cut
  //    on a character boundary, with "..." when the width exceeds 3.
  // 4. When the list is longer than the window: " {p}% " in black on dark
  //    gray on the bottom row, ending one column before the right edge,
  //    p being the share of lines up to the last one shown.
  void render(Rect area, Buffer& buf) const;
};

}  // namespace orvane_tui
