#include "tui/layout.hpp"

#include <algorithm>
#include <cstddef>

namespace orvane_tui {

std::vector<Rect> split(Rect area, Direction direction,
                        std::span<const Constraint> constraints) {
  const bool vertical = direction == Direction::vertical;
  int left = std::max(0, vertical ? area.height : area.width);
  std::vector<int> sizes(constraints.size(), 0);

  for (const auto kind : {Constraint::Kind::length, Constraint::Kind::min}) {
    for (std::size_t i = 0; i < constraints.size(); ++i) {
      if (constraints[i].kind == kind) {
        sizes[i] = std::clamp(constraints[i].value, 0, left);
        left -= sizes[i];
      }
    }
  }

  const auto growing = static_cast<int>(std::count_if(
      constraints.begin(), constraints.end(),
      [](const auto& c) { return c.kind == Constraint::Kind::min; }));
  if (growing > 0 && left > 0) {
    const int share = left / growing;
    const int extra = left % growing;  // handed to the last `min` constraints
    int seen = 0;
    for (std::size_t i = 0; i < constraints.size(); ++i) {
      if (constraints[i].kind != Constraint::Kind::min) {
        continue;
      }
      sizes[i] += share;
      if (seen >= growing - extra) {
        sizes[i] += 1;
      }
      ++seen;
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
