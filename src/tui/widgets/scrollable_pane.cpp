/*
 * Draws a titled block, then the visible slice of lines inside it, each cut to the inner width,
 * and a percentage marker at the bottom right when not every line fits. The scroll offset is
 * clamped so the last page stays full, and only lines in the window are fetched through lines.at.
 */
#include "tui/widgets/scrollable_pane.hpp"

#include <algorithm>
#include <string>

#include "tui/unicode.hpp"
#include "tui/widgets/block.hpp"
#include "tui/widgets/paragraph.hpp"

namespace orvane_tui {
namespace {

void draw_line(std::string_view text, Style style, int x, int y, int width,
               Buffer& buf) {
  // Byte length is compared with columns: text that fits in bytes is passed whole for set_string
  // to clip, and longer text keeps w - 3 bytes, moved back to a character boundary, plus "...".
  const auto w = static_cast<std::size_t>(width);
  if (text.size() <= w) {
    buf.set_string(x, y, text, style, width);
  } else if (w > 3) {
    std::string cut(text.substr(0, floor_char_boundary(text, w - 3)));
    cut += "...";
    buf.set_string(x, y, cut, style, width);
  } else {
    buf.set_string(x, y, text.substr(0, floor_char_boundary(text, w)), style,
                   width);
  }
}

}  // namespace

void ScrollablePane::render(Rect area, Buffer& buf) const {
  Block(" " + title + " ", border_style).render(area, buf);
  const Rect inner = Block::inner(area);
  if (inner.empty()) {
    return;
  }
  if (lines.count == 0) {
    Paragraph(placeholder)
        .style(fg(Color::dark_gray).add(Modifier::italic))
        .render(inner, buf);
    return;
  }

  const std::size_t count = lines.count;
  const auto height = static_cast<std::size_t>(inner.height);
  const std::size_t last_start = count < height ? 0 : count - height;
  const std::size_t first = std::min(scroll, last_start);
  const std::size_t end = std::min(first + height, count);
  for (std::size_t i = first; i < end; ++i) {
    const PaneLine line = lines.at(i);
    draw_line(line.text, fg(line.warning ? Color::yellow : Color::white),
              inner.x, inner.y + static_cast<int>(i - first), inner.width, buf);
  }

  if (count > height) {
    const auto percent = static_cast<int>(static_cast<double>(end) /
                                          static_cast<double>(count) * 100.0);
    const std::string indicator = " " + std::to_string(percent) + "% ";
    const int len = static_cast<int>(indicator.size());
    // Ends one column short of the inner right edge, moved to the left edge when the inner area is
    // narrower than the text.
    const int x = std::max(inner.x, inner.right() - 1 - len);
    buf.set_string(x, inner.bottom() - 1, indicator,
                   fg(Color::black).with_bg(Color::dark_gray),
                   inner.right() - x);
  }
}

}  // namespace orvane_tui
