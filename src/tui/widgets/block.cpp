/*
 * Draws a border of box-drawing glyphs around an area's edge and writes an optional title over the
 * top edge.
 */
#include "tui/widgets/block.hpp"

namespace orvane_tui {

void Block::render(Rect area, Buffer& buf) const {
  if (area.empty()) {
    return;
  }
  // Edges go first, corners over them, and the title last so it covers part of the top edge; each
  // glyph is written with width 1.
  const int last_x = area.right() - 1;
  const int last_y = area.bottom() - 1;
  for (int x = area.left(); x <= last_x; ++x) {
    buf.set_string(x, area.top(), "─", border_style_, 1);
    buf.set_string(x, last_y, "─", border_style_, 1);
  }
  for (int y = area.top(); y <= last_y; ++y) {
    buf.set_string(area.left(), y, "│", border_style_, 1);
    buf.set_string(last_x, y, "│", border_style_, 1);
  }
  buf.set_string(area.left(), area.top(), "┌", border_style_, 1);
  buf.set_string(last_x, area.top(), "┐", border_style_, 1);
  buf.set_string(area.left(), last_y, "└", border_style_, 1);
  buf.set_string(last_x, last_y, "┘", border_style_, 1);
  // Starts one column in and is limited to width - 2 columns, so it ends before the right corner.
  if (!title_.empty()) {
    buf.set_string(area.left() + 1, area.top(), title_, Style{},
                   area.width - 2);
  }
}

}  // namespace orvane_tui
