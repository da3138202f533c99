/*
 * Builds the label and percentage text, then splits one row between a bar of full and light block
 * glyphs and that text, or shows the text alone when five or fewer bar columns would remain.
 */
#include "tui/widgets/progress_bar.hpp"

#include <algorithm>
#include <cmath>

#include "tui/widgets/paragraph.hpp"

namespace orvane_tui {

void ProgressBar::render(Rect area, Buffer& buf) const {
  if (area.width <= 2 || area.height <= 0) {
    return;
  }
  // Current 3 and total 8 give 0.375, shown as 37% since the cast truncates.
  const double ratio = total == 0
                           ? 0.0
                           : std::min(1.0, static_cast<double>(current) /
                                               static_cast<double>(total));
  std::string text;
  if (label) {
    text = " " + *label;
  }
  if (show_percentage) {
    text += " " + std::to_string(static_cast<int>(100.0 * ratio)) + "%";
  }

  // Counted in bytes, so a multi-byte label takes more bar columns away than it shows.
  const auto text_len = static_cast<int>(
      std::min<std::size_t>(text.size(), static_cast<std::size_t>(area.width)));
  const int bar = area.width - text_len;
  if (bar > 4) {
    // With a 20-column bar and ratio 0.375, 7.5 rounds to 8 filled cells.
    const auto filled = static_cast<int>(std::lround(ratio * bar));
    std::string cells;
    for (int i = 0; i < bar; ++i) {
      cells += i < filled ? "█" : "░";
    }
    buf.set_string(area.x, area.y, cells, bar_style, bar);
    Paragraph(text)
        .style(label_style)
        .render(Rect{area.x + bar, area.y, text_len, 1}, buf);
  } else {
    const std::size_t lead = text.find_first_not_of(" \t");
    Paragraph(lead == std::string::npos ? std::string() : text.substr(lead))
        .style(label_style)
        .render(area, buf);
  }
}

}  // namespace orvane_tui
