/*
 * Byte-level helpers over UTF-8 text: validation and repair, escaping for display, JSON and the
 * shell, Unicode and ASCII trimming and splitting, case shifting, number parsing and hex output.
 * The UTF-8 functions wrap the shared decoder, and every function here that looks at characters
 * treats a decoded length of 0 as an undecodable sequence. Malformed input is handled in place:
 * bad bytes are replaced, escaped, kept as part of a word, or stop a trim.
 */
#include "builder/text.hpp"

#include <fmt/format.h>
#include <utf8proc.h>

#include "unicode/utf8.hpp"

namespace orvane_builder::text {

// Returns the length of the sequence at pos and sets cp; the callers below treat a length of 0 as
// an undecodable sequence.
std::size_t decode_utf8(std::string_view s, std::size_t pos, char32_t& cp) {
  return orvane_unicode::decode_utf8(s, pos, cp);
}

void append_utf8(std::string& out, char32_t cp) {
  orvane_unicode::append_utf8(out, cp);
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // ASCII bytes skip the decoder.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = decode_utf8(s, i, cp);
    if (len == 0) {
      return false;
    }
    i += len;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view s) {
  // Valid input is copied as it is; the text is rebuilt only otherwise.
  if (is_valid_utf8(s)) {
    return std::string(s);
  }
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8(s, i, cp);
    if (len == 0) {
      // Each undecodable byte becomes one fixed three-byte replacement sequence, and decoding
      // resumes at the next byte, so the rest of the text is kept.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8(s, i, cp);
    if (len == 0) {
      // Undecodable bytes are replaced the same way as in to_utf8_lossy.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    const bool control =
        (cp < 0x20 && cp != '\n' && cp != '\t') || (cp >= 0x7F && cp <= 0x9F);
    if (!control) {
      out.append(s.substr(i, len));
    } else {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}",
                     static_cast<std::uint32_t>(cp));
    }
    i += len;
  }
  return out;
}

bool is_unicode_whitespace(char32_t cp) {
  // ASCII tab through carriage return and space, then the non-ASCII blanks: next line, no-break
  // space, the ogham and general-punctuation spaces, the line and paragraph separators, and the
  // ideographic space.
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 ||
         cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string_view trim_start_unicode(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8(s, i, cp);
    // An undecodable sequence ends the trim just as a non-blank character would.
    if (len == 0 || !is_unicode_whitespace(cp)) {
      break;
    }
    i += len;
  }
  return s.substr(i);
}

std::string_view trim_unicode(std::string_view s) {
  s = trim_start_unicode(s);
  // Walk back from the end, one character at a time, so that trimming a
  // long text costs only what is removed.
  std::size_t end = s.size();
  while (end > 0) {
    const auto last = static_cast<unsigned char>(s[end - 1]);
    if (last < 0x80) {
      if (!is_unicode_whitespace(last)) {
        break;
      }
      --end;
      continue;
    }
    // A non-ASCII last byte: step back over at most three continuation bytes to find where the
    // character starts.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    char32_t cp = 0;
    // The decode must end exactly at end. A broken tail stops trimming and stays in the result.
    if (decode_utf8(s, start, cp) != end - start || !is_unicode_whitespace(cp)) {
      break;
    }
    end = start;
  }
  return s.substr(0, end);
}

// Keeps empty fields: "a,,b" split on "," gives a, an empty field and b, and an empty text gives
// one empty field.
std::vector<std::string_view> split(std::string_view s, char separator) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t at = s.find(separator); at != std::string_view::npos;
       at = s.find(separator, start)) {
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
  out.push_back(s.substr(start));
  return out;
}

// Runs of blanks produce no empty words, and leading or trailing blanks are dropped.
std::vector<std::string> split_unicode_whitespace(std::string_view s) {
  std::vector<std::string> words;
  std::size_t word_start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = 1;
    bool space = false;
    // Space and tab through carriage return, tested without decoding.
    if (b < 0x80) {
      space = b == ' ' || (b >= '\t' && b <= '\r');
    } else {
      char32_t cp = 0;
      len = decode_utf8(s, i, cp);
      if (len == 0) {
        len = 1;  // an invalid byte is part of a word
      } else {
        space = is_unicode_whitespace(cp);
      }
    }
    if (space) {
      if (i > word_start) {
        words.emplace_back(s.substr(word_start, i - word_start));
      }
      // The next word starts after the blank's full length in bytes.
      word_start = i + len;
    }
    i += len;
  }
  if (s.size() > word_start) {
    words.emplace_back(s.substr(word_start));
  }
  return words;
}

// Only the six ASCII blanks are removed; non-ASCII bytes are left in place.
std::string_view trim_ascii(std::string_view s) {
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
           c == '\r';
  };
  while (!s.empty() && is_space(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && is_space(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

// Accepts an optional "+" followed by one or more ASCII digits, with no other sign and no blanks.
// out is written only on success.
bool parse_unsigned(std::string_view s, std::uint64_t max, std::uint64_t& out) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
  }
  if (s.empty()) {
    return false;
  }
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') {
      return false;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Rejects before the multiplication can pass max. Example with max 255: value 25 and digit 6
    // give (255 - 6) / 10 = 24, which is below 25, so "256" fails; digit 5 gives 25, so "255" is
    // accepted.
    if (value > (max - digit) / 10) {
      return false;
    }
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

namespace {

// `s` with the letters from `first` to `first` + 25 moved to `to`.
std::string shift_ascii_letters(std::string_view s, char first, char to) {
  std::string out(s);
  for (auto& c : out) {
    // Bytes of non-ASCII characters lie outside both letter ranges and stay as they are.
    if (c >= first && c <= first + 25) {
      c = static_cast<char>(c - first + to);
    }
  }
  return out;
}

}  // namespace

std::string to_lower_ascii(std::string_view s) {
  return shift_ascii_letters(s, 'A', 'a');
}

std::string to_upper_ascii(std::string_view s) {
  return shift_ascii_letters(s, 'a', 'A');
}

std::string json_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (const char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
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
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}",
                         static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  return out;
}

// Example: a and b give ["a", "b"], and no items give [].
std::string json_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += i > 0 ? ", \"" : "\"";
    out += json_escape(items[i]);
    out += '"';
  }
  return out + "]";
}

// Wraps the text in single quotes for a POSIX shell. Each quote inside becomes '\'' (close,
// escaped quote, reopen), so it's becomes 'it'\''s'.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Two lower-case hex digits per byte, in order: bytes 0x0a and 0xff give 0aff, and empty input
// gives an empty string.
std::string hex(std::span<const unsigned char> bytes) {
  std::string out;
  out.reserve(2 * bytes.size());
  for (const unsigned char b : bytes) {
    fmt::format_to(std::back_inserter(out), "{:02x}", b);
  }
  return out;
}

}  // namespace orvane_builder::text
