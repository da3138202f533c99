#pragma once

// A rectangle of cells: column `x`, row `y`, `width` columns, `height` rows.

#include <algorithm>

namespace orvane_tui {

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  constexpr int left() const { return x; }
  constexpr int top() const { return y; }
  constexpr int right() const { return x + width; }  // one past the last column
  constexpr int bottom() const { return y + height; }  // one past the last row
  constexpr bool empty() const { return width <= 0 || height <= 0; }

  // The part of this rectangle that also lies in `other`; empty when none.
  constexpr Rect intersection(const Rect& other) const {
    const int x0 = std::max(left(), other.left());
    const int y0 = std::max(top(), other.top());
    const int x1 = std::min(right(), other.right());
    const int y1 = std::min(bottom(), other.bottom());
    if (x1 <= x0 || y1 <= y0) {
      return Rect{x0, y0, 0, 0};
    }
    return Rect{x0, y0, x1 - x0, y1 - y0};
  }

  // Shrunk by `margin` on every side, never below zero size.
  constexpr Rect inner(int margin) const {
    return Rect{x + margin, y + margin, std::max(0, width - 2 * margin),
                std::max(0, height - 2 * margin)};
  }

  bool operator==(const Rect&) const = default;
};

}  // namespace orvane_tui
