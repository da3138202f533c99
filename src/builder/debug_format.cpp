#include "builder/debug_format.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "builder/text.hpp"

namespace orvane_builder {
namespace {

// Control characters and the Unicode "other" ranges that a terminal would not
// show as a glyph.
bool is_printable(char32_t cp) {
  // C0 controls, DEL and the C1 controls.
  if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
    return false;
  }
  // Soft hyphen, zero-width and direction marks, line and paragraph separators and embeddings,
  // invisible formatting characters, BOM, surrogates and interlinear annotation marks.
  if (cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
      (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) ||
      cp == 0xFEFF || (cp >= 0xD800 && cp <= 0xDFFF) ||
      (cp >= 0xFFF9 && cp <= 0xFFFB)) {
    return false;
  }
  return true;
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    const std::size_t len = text::decode_utf8(text, i, cp);
    // Only the one bad byte is skipped, so decoding picks up again at the next byte.
    if (len == 0) {
      // Not UTF-8: show the byte as U+FFFD, as a lossy decode would.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (is_printable(cp)) {
          // A printable character is copied as its original bytes.
          out.append(text.substr(i, len));
        } else {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}",
                         static_cast<std::uint32_t>(cp));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      out += ", ";
    }
    out += debug_quote(items[i]);
  }
  out += ']';
  return out;
}

}  // namespace orvane_builder
