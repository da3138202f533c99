#pragma once

// Small text helpers shared across the library: UTF-8 decoding and
// encoding (through utf8proc), Unicode white space, trimming and splitting,
// and the quoted forms other programs read: JSON strings and lists, shell
// words, hexadecimal.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane_builder::text {

// Decodes the UTF-8 sequence starting at `pos`; returns its byte length and
// sets `cp`, or returns 0 for an invalid or truncated sequence.
std::size_t decode_utf8(std::string_view s, std::size_t pos, char32_t& cp);

bool is_valid_utf8(std::string_view s);

// Appends the UTF-8 encoding of `cp` (a Unicode scalar value).
void append_utf8(std::string& out, char32_t cp);

// Replaces every invalid sequence with U+FFFD.
std::string to_utf8_lossy(std::string_view s);

// `s` made safe to show on a terminal: invalid sequences replaced as by
// to_utf8_lossy, control characters other than line feed and tab (C0, DEL,
// C1) written as \u{hex}, so that input quoted in a message can neither
// send escape sequences nor rewrite the line it is on.
std::string printable(std::string_view s);

// The Unicode White_Space property.
bool is_unicode_whitespace(char32_t cp);

std::string_view trim_unicode(std::string_view s);
std::string_view trim_start_unicode(std::string_view s);

// Words separated by runs of Unicode white space; never empty words.
std::vector<std::string> split_unicode_whitespace(std::string_view s);

// The fields between each `separator`, empty ones included: "a::b" is
// three fields. Views into `s`.
std::vector<std::string_view> split(std::string_view s, char separator);

// ASCII white space trimming (space, \t, \n, \v, \f, \r).
std::string_view trim_ascii(std::string_view s);

// Unsigned decimal with an optional leading "+", digits only, no overflow.
// Returns false when `s` is not such a number or exceeds `max`.
bool parse_unsigned(std::string_view s, std::uint64_t max, std::uint64_t& out);

std::string to_lower_ascii(std::string_view s);

// The body of a JSON string literal: `\` and `"` escaped, line feed, carriage
// return and tab as \n \r \t, every other control character below U+0020
// as \u00XX (raw ones make the JSON invalid). Everything else is copied.
std::string json_escape(std::string_view s);
std::string to_upper_ascii(std::string_view s);

// The words with `separator` between each two.
template <typename Words>
std::string join(const Words& words, std::string_view separator) {
  std::string out;
  bool first = true;
  for (const auto& word : words) {
    if (!first) {
      out += separator;
    }
    first = false;
    out += word;
  }
  return out;
}

// ["a", "b"]: each item a JSON string, joined by ", ".
std::string json_list(const std::vector<std::string>& items);

// `text` in single quotes for /bin/sh: every character literal, a single
// quote written as '\''.
std::string shell_quote(std::string_view text);

// Two lower-case hexadecimal digits a byte.
std::string hex(std::span<const unsigned char> bytes);

}  // namespace orvane_builder::text
