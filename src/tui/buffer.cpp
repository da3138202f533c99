/*
 * Implements the cell grid. cells_ holds area_'s cells row by row, and index() maps absolute
 * coordinates into that vector, which is how at(), set_string, set_style and row_text reach a
 * cell. set_string decodes UTF-8 text, folds zero-width code points into the previous glyph and
 * passes each glyph to put_glyph, which keeps a wide glyph paired with its empty placeholder.
 * reset and resize blank every cell.
 */
#include "tui/buffer.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

#include "tui/unicode.hpp"

namespace orvane_tui {

void Cell::apply(const Style& style) {
  if (style.fg) {
    fg = *style.fg;
  }
  if (style.bg) {
    bg = *style.bg;
  }
  if (style.underline_color) {
    underline_color = *style.underline_color;
  }
  // Additions are applied first and removals after, so a modifier named in both add_modifier and
  // sub_modifier ends up off.
  modifiers = (modifiers | style.add_modifier) & ~style.sub_modifier;
}

// An area with zero or negative width or height gets no cells, so a negative product is never cast
// to size_t.
Buffer::Buffer(Rect area)
    : area_(area),
      cells_(area.empty() ? 0
                          : static_cast<std::size_t>(area.width) *
                                static_cast<std::size_t>(area.height)) {}

bool Buffer::contains(int x, int y) const {
  return x >= area_.left() && x < area_.right() && y >= area_.top() &&
         y < area_.bottom();
}

std::size_t Buffer::index(int x, int y) const {
  // Row-major: with area x 2, y 1, width 10, cell (5, 3) is at (3 - 1) * 10 + (5 - 2) = 23.
  assert(contains(x, y));
  return static_cast<std::size_t>(y - area_.y) *
             static_cast<std::size_t>(area_.width) +
         static_cast<std::size_t>(x - area_.x);
}

Cell& Buffer::at(int x, int y) { return cells_[index(x, y)]; }
const Cell& Buffer::at(int x, int y) const { return cells_[index(x, y)]; }

void Buffer::put_glyph(int x, int y, std::string symbol, int width,
                       const Style& style) {
  Cell& cell = at(x, y);
  // Overwriting the right half of a wide glyph: its left half loses its pair.
  if (cell.is_placeholder() && x > area_.left()) {
    at(x - 1, y).symbol = " ";
  }
  // Overwriting a wide glyph with a narrow one frees its right half; writing
  // a wide glyph here blanks whatever wide glyph starts under its right half.
  const int last = x + width - 1;
  if (last + 1 < area_.right() && at(last + 1, y).is_placeholder()) {
    at(last + 1, y).symbol = " ";
  }
  cell.symbol = std::move(symbol);
  cell.apply(style);
  // The right half becomes a placeholder with the same style; set_string's limit check keeps x + 1
  // inside the area.
  if (width == 2) {
    Cell& half = at(x + 1, y);
    half.symbol.clear();
    half.apply(style);
  }
}

int Buffer::set_string(int x, int y, std::string_view text, const Style& style,
                       int max_width) {
  // Rows outside the buffer and starts left of it write nothing and return x; a start at or past
  // the right edge gets room <= 0 and writes nothing either.
  if (y < area_.top() || y >= area_.bottom() || x < area_.left()) {
    return x;
  }
  const int room = area_.right() - x;
  // limit is the first column that may not be used: x 5, right edge 20 and max_width 30 give 5 +
  // min(30, 15) = 20.
  const int limit = x + std::clamp(max_width, 0, std::max(0, room));
  int col = x;
  int last_glyph_x = -1;  // where a following combining mark attaches
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = 0;
    pos += decode_utf8(text, pos, cp);
    if (cp == '\t') {
      cp = ' ';
    } else if (is_control(cp)) {
      continue;
    }
    const int width = char_width(cp);
    if (width == 0) {
      if (last_glyph_x >= 0) {
        append_utf8(at(last_glyph_x, y).symbol, cp);
      }
      continue;
    }
    // A glyph that would cross limit ends the write, so a wide glyph with one column left is not
    // split and nothing after it is written.
    if (col + width > limit) {
      break;
    }
    std::string symbol;
    append_utf8(symbol, cp);
    put_glyph(col, y, std::move(symbol), width, style);
    last_glyph_x = col;
    col += width;
  }
  return col;
}

void Buffer::set_style(Rect area, const Style& style) {
  const Rect r = area.intersection(area_);
  for (int y = r.top(); y < r.bottom(); ++y) {
    for (int x = r.left(); x < r.right(); ++x) {
      at(x, y).apply(style);
    }
  }
}

void Buffer::reset() {
  for (auto& cell : cells_) {
    cell = Cell{};
  }
}

void Buffer::resize(Rect area) {
  area_ = area;
  cells_.assign(area.empty() ? 0
                             : static_cast<std::size_t>(area.width) *
                                   static_cast<std::size_t>(area.height),
                Cell{});
}

std::string Buffer::row_text(int y) const {
  std::string text;
  if (y < area_.top() || y >= area_.bottom()) {
    return text;
  }
  for (int x = area_.left(); x < area_.right(); ++x) {
    text += at(x, y).symbol;
  }
  return text;
}

}  // namespace orvane_tui
