/*
 * Sizes every constraint in two passes over one vector, then lays the sizes end to end from the
 * area's start edge.
 */
#include "tui/layout.hpp"

#include <algorithm>
#include <cstddef>

namespace orvane_tui {

std::vector<Rect> split(Rect area, Direction direction,
                        std::span<const Constraint> constraints) {
  const bool vertical = direction == Direction::vertical;
  // A negative extent counts as zero, which makes every size zero.
  int left = std::max(0, vertical ? area.height : area.width);
  std::vector<int> sizes(constraints.size(), 0);

  // Length constraints are served before any min one regardless of position: height 10 with
  // min(3), length(8) gives 2 and 8.
  for (const auto kind : {Constraint::Kind::length, Constraint::Kind::min}) {
    for (std::size_t i = 0; i < constraints.size(); ++i) {
      if (constraints[i].kind == kind) {
        sizes[i] = std::clamp(constraints[i].value, 0, left);
        left -= sizes[i];
      }
    }
  }

  // Only the last min constraint gets the remainder: height 20 with length(3), min(5) gives 3 and
  // 17.
  for (std::size_t i = constraints.size(); i-- > 0;) {
    if (constraints[i].kind == Constraint::Kind::min) {
      sizes[i] += left;
      break;
    }
  }

  std::vector<Rect> rects;
  rects.reserve(constraints.size());
  int offset = vertical ? area.y : area.x;
  for (const int size : sizes) {
    if (vertical) {
      rects.push_back(Rect{area.x, offset, std::max(0, area.width), size});
    } else {
      rects.push_back(Rect{offset, area.y, size, std::max(0, area.height)});
    }
    offset += size;
  }
  return rects;
}

}  // namespace orvane_tui
