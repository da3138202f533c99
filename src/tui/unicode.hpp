#pragma once

// Decoding UTF-8 into glyphs and measuring them in terminal columns. Widths
// come from utf8proc, never from the locale, so they are the same under the
// C locale.

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane_tui {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the code point starting at byte `pos` of `text` into `cp` and
// returns its length in bytes. An invalid or truncated sequence yields
// U+FFFD with length 1, so decoding always advances.
std::size_t decode_utf8(std::string_view text, std::size_t pos, char32_t& cp);

// Appends the UTF-8 encoding of `cp` to `out`.
void append_utf8(std::string& out, char32_t cp);

// Whether `cp` is a control character (C0, DEL or C1). Control characters
// are never drawn: they would move the cursor or start escape sequences.
bool is_control(char32_t cp);

// Columns `cp` takes on screen: 0 for combining and other zero-width
// characters and for control characters, 2 for wide characters, else 1.
int char_width(char32_t cp);

// Columns `text` takes on screen (tabs count as one column).
int text_width(std::string_view text);

// The largest index <= `index` that does not fall inside a multi-byte
// character of `text` (clamped to the text's size).
std::size_t floor_char_boundary(std::string_view text, std::size_t index);

}  // namespace orvane_tui
