#include "tui/unicode.hpp"

#include <utf8proc.h>

#include "unicode/utf8.hpp"

namespace orvane_tui {

std::size_t decode_utf8(std::string_view text, std::size_t pos, char32_t& cp) {
  // Bytes that are not UTF-8 are shown one at a time, as U+FFFD.
  const std::size_t len = orvane_unicode::decode_utf8(text, pos, cp);
  if (len == 0) {
    cp = kReplacementChar;
    return 1;
  }
  return len;
}

void append_utf8(std::string& out, char32_t cp) {
  orvane_unicode::append_utf8(out, cp);
}

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

int char_width(char32_t cp) {
  if (cp == '\t') {
    return 1;  // drawn as a single blank
  }
  if (is_control(cp)) {
    return 0;
  }
  return utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
}

int text_width(std::string_view text) {
  int width = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = 0;
    pos += decode_utf8(text, pos, cp);
    width += char_width(cp);
  }
  return width;
}

std::size_t floor_char_boundary(std::string_view text, std::size_t index) {
  if (index >= text.size()) {
    return text.size();
  }
  // Step back over at most three continuation bytes (10xxxxxx).
  std::size_t i = index;
  for (int steps = 0; steps < 3 && i > 0; ++steps) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0U) != 0x80U) {
      break;
    }
    --i;
  }
  return i;
}

}  // namespace orvane_tui
