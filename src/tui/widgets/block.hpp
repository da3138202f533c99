#pragma once

// A frame with single-line borders on all four sides and a title written
// into the top border from its second column.

#include <string>

#include "tui/buffer.hpp"

namespace orvane_tui {

class Block {
 public:
  explicit Block(std::string title = {}, Style border_style = {})
      : title_(std::move(title)), border_style_(border_style) {}

  // The area inside the borders.
  static Rect inner(Rect area) { return area.inner(1); }

  // Draws the borders in the border style, then the title with no style of
  // its own (it keeps the border's colours). Clipped to the buffer.
  void render(Rect area, Buffer& buf) const;

 private:
  std::string title_;
  Style border_style_;
};

}  // namespace orvane_tui
