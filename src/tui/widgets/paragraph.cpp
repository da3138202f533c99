/*
 * Splits text into lines at '\n', word-wraps each line into row views with wrap_words when asked,
 * and writes the rows into a buffer with an alignment offset. wrap_words reads a line as
 * alternating runs of blanks and non-blanks from next_token. It grows a row while the next word
 * and the blanks before it fit, and splits words that are too wide glyph by glyph. Rows are views
 * into the paragraph's own text.
 */
#include "tui/widgets/paragraph.hpp"

#include "tui/unicode.hpp"

namespace orvane_tui {
namespace {

bool is_blank(char32_t cp) { return cp == ' ' || cp == '\t'; }

// A byte range of the line and its width in columns.
struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
  int width = 0;
};

// Reads the run of blanks or of other glyphs starting at `pos`.
Span next_token(std::string_view line, std::size_t pos, bool& blank) {
  Span token{pos, pos, 0};
  char32_t cp = 0;
  std::size_t len = decode_utf8(line, pos, cp);
  blank = is_blank(cp);
  while (true) {
    token.width += char_width(cp);
    token.end += len;
    if (token.end >= line.size()) {
      break;
    }
    len = decode_utf8(line, token.end, cp);
    if (is_blank(cp) != blank) {
      break;
    }
  }
  return token;
}

// Columns of `text`, counting stops once past `cap`.
int width_up_to(std::string_view text, int cap) {
  int width = 0;
  std::size_t pos = 0;
  while (pos < text.size() && width <= cap) {
    char32_t cp = 0;
    pos += decode_utf8(text, pos, cp);
    width += char_width(cp);
  }
  return width;
}

}  // namespace

std::vector<std::string_view> wrap_words(std::string_view line, int width,
                                         std::size_t max_rows) {
  std::vector<std::string_view> rows;
  if (width < 1 || max_rows == 0) {
    return rows;
  }
  Span row;
  bool row_open = false;
  int pending_width = 0;  // blanks after the row's last word
  // Only the first token may be blanks, which keeps a line's leading blanks.
  bool first = true;
  // Returns false once max_rows rows exist, which tells callers to stop.
  const auto emit = [&] {
    rows.push_back(line.substr(row.start, row.end - row.start));
    row_open = false;
    return rows.size() < max_rows;
  };

  std::size_t pos = 0;
  while (pos < line.size()) {
    bool blank = false;
    const Span token = next_token(line, pos, blank);
    pos = token.end;
    // Blanks between words are only remembered: they join the row if the next word fits and are
    // dropped if it breaks.
    if (blank && !first) {
      pending_width = token.width;
      continue;
    }
    first = false;
    // With width 10, row "hello" (5) and 1 pending blank, a 4-column word fits (5+1+4=10); a
    // 5-column word starts a new row.
    if (row_open && row.width + pending_width + token.width <= width) {
      row.end = token.end;
      row.width += pending_width + token.width;
    } else {
      if (row_open && !emit()) {
        return rows;
      }
      // Start a fresh row with the token, splitting it when it is too wide.
      std::size_t g = token.start;
      while (g < token.end) {
        char32_t cp = 0;
        const std::size_t len = decode_utf8(line, g, cp);
        const int w = char_width(cp);
        // A glyph that would overflow the open row closes it first: with width 3, "abcdefg"
        // becomes "abc", "def", "g".
        if (row_open && row.width + w > width && !emit()) {
          return rows;
        }
        if (!row_open) {
          row = Span{g, g, 0};
          row_open = true;
        }
        row.end = g + len;
        row.width += w;
        g += len;
      }
    }
    pending_width = 0;
  }
  // Only an empty line gets here with no row open; it yields one empty row.
  if (!row_open) {
    row = Span{line.size(), line.size(), 0};
  }
  emit();
  return rows;
}

void Paragraph::render(Rect area, Buffer& buf) const {
  // Clipping to the buffer first keeps offsets and widths inside it.
  area = area.intersection(buf.area());
  if (area.empty()) {
    return;
  }
  buf.set_style(area, style_);

  const auto height = static_cast<std::size_t>(area.height);
  std::vector<std::string_view> rows;
  const std::string_view text = text_;
  std::size_t start = 0;
  // `start <= text.size()` lets a trailing '\n' give a final empty line; the row limit stops
  // reading once the area is full.
  while (start <= text.size() && rows.size() < height) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    const std::string_view line = text.substr(start, end - start);
    if (wrap_ == Wrap::words) {
      // Passing the rows still free as max_rows stops wrapping at the area's bottom.
      for (const auto r : wrap_words(line, area.width, height - rows.size())) {
        rows.push_back(r);
      }
    } else {
      rows.push_back(line);
    }
    start = end + 1;
  }

  for (std::size_t i = 0; i < rows.size() && i < height; ++i) {
    int offset = 0;
    if (alignment_ != Alignment::left) {
      // A width capped at the area is enough, since a row that wide gets no offset. Area 10, row
      // 4: centre offset 3, right offset 6.
      const int width = width_up_to(rows[i], area.width);
      if (width < area.width) {
        offset = alignment_ == Alignment::center ? (area.width - width) / 2
                                                 : area.width - width;
      }
    }
    // Style{} keeps the style patched above, and the width limit clips at the right edge.
    buf.set_string(area.x + offset, area.y + static_cast<int>(i), rows[i],
                   Style{}, area.width - offset);
  }
}

}  // namespace orvane_tui
