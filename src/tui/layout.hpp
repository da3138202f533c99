#pragma once

// Splitting a rectangle into rows (or columns) by constraints.

#include <span>
#include <vector>

#include "tui/rect.hpp"

namespace orvane_tui {

struct Constraint {
  enum class Kind { length, min };
  Kind kind = Kind::length;
  int value = 0;

  // Exactly `n` lines (or columns).
  static constexpr Constraint length(int n) { return {Kind::length, n}; }
  // At least `n`; the last one grows into the space left over.
  static constexpr Constraint min(int n) { return {Kind::min, n}; }
};

enum class Direction { vertical, horizontal };

// Splits `area` into one rectangle per constraint, in order, stacked top to
// bottom (vertical) or left to right (horizontal).
//
// 1. Every constraint gets its value while space lasts: all `length` ones
//    first, in order, then the `min` ones in order. A constraint that no
//    longer fits gets what is left, the rest nothing.
// 2. Space left after all values are met goes to the last `min` constraint;
//    with none it stays unused after the last rectangle.
std::vector<Rect> split(Rect area, Direction direction,
                        std::span<const Constraint> constraints);

}  // namespace orvane_tui
