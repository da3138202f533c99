#pragma once

// A one-row bar of filled and empty blocks followed by an optional label
// and percentage.

#include <cstdint>
#include <optional>
#include <string>

#include "tui/buffer.hpp"

namespace orvane_tui {

struct ProgressBar {
  std::optional<std::string> label;
  Style bar_style;
  Style label_style;
  std::uint64_t current = 0;
  std::uint64_t total = 0;
  bool show_percentage = false;

  // 1. Nothing when the area is 2 columns wide or less, or has no height.
  // 2. ratio = current / total, at most 1; 0 when total is 0.
  // 3. Text: " " + label (if any), then " {pct}%" when asked.
  // 4. Bar width b = area width - the text's length in bytes.
  // 5. b > 4: round(ratio * b) "█" then "░" up to b in the bar style, the
  //    text right after it in the label style.
  // 6. Otherwise only the text, leading blanks removed, over the area.
  void render(Rect area, Buffer& buf) const;
};

}  // namespace orvane_tui
