#pragma once

// A block of text in one style: lines split at '\n', optionally word-wrapped
// at the area's width, aligned left, centred or right, clipped to the area.

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "tui/buffer.hpp"

namespace orvane_tui {

enum class Alignment { left, center, right };
enum class Wrap { none, words };

class Paragraph {
 public:
  explicit Paragraph(std::string text) : text_(std::move(text)) {}

  Paragraph& style(Style style) {
    style_ = style;
    return *this;
  }
  Paragraph& alignment(Alignment alignment) {
    alignment_ = alignment;
    return *this;
  }
  Paragraph& wrap(Wrap wrap) {
    wrap_ = wrap;
    return *this;
  }

  // Patches the whole area with the style, then writes the rows from its
  // top; rows beyond the area's height are not drawn.
  void render(Rect area, Buffer& buf) const;

 private:
  std::string text_;
  Style style_;
  Alignment alignment_ = Alignment::left;
  Wrap wrap_ = Wrap::none;
};

// Breaks one line (no '\n') into rows of at most `width` columns, each a
// view into `line`. Rows break at blanks, which are dropped at the break;
// blanks that start the line are kept. A word wider than `width` is split
// across rows. An empty line gives one empty row; a `width` below 1 gives no
// rows. Stops after `max_rows` rows, so a huge text costs only what is shown.
std::vector<std::string_view> wrap_words(
    std::string_view line, int width,
    std::size_t max_rows = std::numeric_limits<std::size_t>::max());

}  // namespace orvane_tui
