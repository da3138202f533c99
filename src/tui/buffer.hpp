#pragma once

// The cell grid widgets draw into. Cell (x, y) is screen column x, row y: a
// wide glyph fills its own cell and the next one, which stays an empty
// placeholder. Plain data; only terminal/ turns a buffer into output.

#include <string>
#include <string_view>
#include <vector>

#include "tui/rect.hpp"
#include "tui/style.hpp"

namespace orvane_tui {

struct Cell {
  std::string symbol = " ";  // one glyph (with its combining marks); "" for
                             // the right half of a wide glyph
  Color fg = Color::reset;
  Color bg = Color::reset;
  Color underline_color = Color::reset;
  Modifier modifiers = Modifier::none;

  void apply(const Style& style);
  bool is_placeholder() const { return symbol.empty(); }
  bool operator==(const Cell&) const = default;
};

class Buffer {
 public:
  // A buffer covering `area`, all cells blank.
  explicit Buffer(Rect area = {});

  const Rect& area() const { return area_; }
  bool contains(int x, int y) const;

  // The cell at absolute position (`x`, `y`), which must be inside area().
  Cell& at(int x, int y);
  const Cell& at(int x, int y) const;

  // Writes `text` from (`x`, `y`) using at most `max_width` columns and never
  // past the buffer's right edge, patching each written cell with `style`.
  // Control characters are skipped (a tab becomes a blank), invalid UTF-8
  // becomes U+FFFD, and a wide glyph that does not fit entirely is not
  // written. Returns the column after the last written glyph.
  int set_string(int x, int y, std::string_view text, const Style& style,
                 int max_width);

  // Patches every cell of `area` (clipped to the buffer) with `style`.
  void set_style(Rect area, const Style& style);

  // Every cell blank again.
  void reset();
  // Resizes to `area`; all cells blank.
  void resize(Rect area);

  // The symbols of row `y` concatenated (placeholders add nothing), for
  // tests and debugging.
  std::string row_text(int y) const;

 private:
  // Writes one glyph `width` columns wide at (`x`, `y`), first blanking the
  // halves of any wide glyph it partly covers.
  void put_glyph(int x, int y, std::string symbol, int width,
                 const Style& style);
  std::size_t index(int x, int y) const;

  Rect area_;
  std::vector<Cell> cells_;
};

}  // namespace orvane_tui
