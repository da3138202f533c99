#include "builder/dockerfile/arguments.hpp"

#include <nlohmann/json.hpp>

#include "builder/text.hpp"

namespace orvane_builder::dockerfile {
namespace {

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

bool read_hex4(std::string_view s, std::size_t pos, char32_t& out) {
  if (pos + 4 > s.size()) {
    return false;
  }
  char32_t value = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int h = hex_value(s[pos + k]);
    if (h < 0) {
      return false;
    }
    value = (value << 4) | static_cast<char32_t>(h);
  }
  out = value;
  return true;
}

// Reads the JSON string starting at the quote at `pos`; leaves `pos` after
// the closing quote. Lone surrogates become U+FFFD.
bool read_json_string(std::string_view s, std::size_t& pos, std::string& out) {
  ++pos;
  while (pos < s.size()) {
    const char c = s[pos];
    if (c == '"') {
      ++pos;
      return true;
    }
    if (static_cast<unsigned char>(c) < 0x20) {
      return false;
    }
    if (c != '\\') {
      out += c;
      ++pos;
      continue;
    }
    if (pos + 1 >= s.size()) {
      return false;
    }
    const char e = s[pos + 1];
    pos += 2;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out += e;
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        char32_t cp = 0;
        if (!read_hex4(s, pos, cp)) {
          return false;
        }
        pos += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          char32_t low = 0;
          if (pos + 1 < s.size() && s[pos] == '\\' && s[pos + 1] == 'u' &&
              read_hex4(s, pos + 2, low) && low >= 0xDC00 && low <= 0xDFFF) {
            pos += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          cp = 0xFFFD;
        }
        text::append_utf8(out, cp);
        break;
      }
      default:
        return false;
    }
  }
  return false;
}

}  // namespace

std::expected<std::vector<std::string>, JsonArrayError> parse_json_string_array(
    std::string_view text) {
  const std::string_view s = text::trim_start_unicode(text);
  const auto not_array = std::unexpected(JsonArrayError::not_an_array);
  if (s.empty() || s.front() != '[') {
    return not_array;
  }
  const auto skip_space = [&](std::size_t& pos) {
    while (pos < s.size() && is_json_space(s[pos])) {
      ++pos;
    }
  };
  std::vector<std::string> items;
  std::size_t pos = 1;
  skip_space(pos);
  if (pos < s.size() && s[pos] == ']') {
    ++pos;
  } else {
    while (true) {
      skip_space(pos);
      if (pos >= s.size()) {
        return not_array;
      }
      if (s[pos] != '"') {
        // Some other JSON value: whether the whole text is JSON decides
        // between an error and shell text. The library's parser is not
        // recursive, so nesting depth cannot hurt here.
        if (nlohmann::json::accept(s.begin(), s.end())) {
          return std::unexpected(JsonArrayError::not_strings);
        }
        return not_array;
      }
      std::string item;
      if (!read_json_string(s, pos, item)) {
        return not_array;
      }
      items.push_back(std::move(item));
      skip_space(pos);
      if (pos < s.size() && s[pos] == ',') {
        ++pos;
        continue;
      }
      if (pos < s.size() && s[pos] == ']') {
        ++pos;
        break;
      }
      return not_array;
    }
  }
  skip_space(pos);
  if (pos != s.size()) {
    return not_array;
  }
  return items;
}

std::vector<std::string_view> split_words(std::string_view text, char escape) {
  std::vector<std::string_view> words;
  const std::size_t n = text.size();
  std::size_t i = 0;
  // Reads the white space character at `i`, if there is one.
  const auto space_at = [&](std::size_t pos, std::size_t& len) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      len = 1;
      return b == ' ' || (b >= '\t' && b <= '\r');
    }
    char32_t cp = 0;
    len = text::decode_utf8(text, pos, cp);
    if (len == 0) {
      len = 1;
      return false;
    }
    return text::is_unicode_whitespace(cp);
  };
  while (i < n) {
    std::size_t len = 0;
    if (space_at(i, len)) {
      i += len;
      continue;
    }
    // Words are contiguous: quotes and escapes stay in them. Only an
    // escape character at the very end of the text is left out.
    const std::size_t start = i;
    std::size_t end = n;
    char quote = 0;
    while (i < n) {
      const char c = text[i];
      if (quote != 0) {
        if (c == quote) {
          quote = 0;
        } else if (c == escape && quote != '\'') {
          if (i + 1 == n) {
            end = i;
            i = n;
            break;
          }
          ++i;
        }
        ++i;
        continue;
      }
      if (space_at(i, len)) {
        end = i;
        break;
      }
      if (c == '\'' || c == '"') {
        quote = c;
      } else if (c == escape) {
        if (i + 1 == n) {
          end = i;
          i = n;
          break;
        }
        ++i;
      }
      i += len;
    }
    if (end > start) {
      words.push_back(text.substr(start, end - start));
    }
  }
  return words;
}

std::expected<std::string, std::string> unquote(std::string_view word,
                                                char escape,
                                                Literals literals) {
  const bool mark = literals == Literals::escaped;
  std::string out;
  out.reserve(word.size());
  // A character the quoting made literal; in the escaped form a `$` or an
  // escape character is marked so that later expansion leaves it alone.
  const auto literal = [&](char c) {
    if (mark && (c == '$' || c == escape)) {
      out += escape;
    }
    out += c;
  };
  std::size_t i = 0;
  while (i < word.size()) {
    const char c = word[i];
    if (c == '\'') {
      const std::size_t close = word.find('\'', i + 1);
      if (close == std::string_view::npos) {
        return std::unexpected(
            "unexpected end of statement while looking for matching "
            "single-quote");
      }
      for (std::size_t j = i + 1; j < close; ++j) {
        literal(word[j]);
      }
      i = close + 1;
    } else if (c == '"') {
      ++i;
      while (true) {
        if (i >= word.size()) {
          return std::unexpected(
              "unexpected end of statement while looking for matching "
              "double-quote");
        }
        const char d = word[i];
        if (d == '"') {
          ++i;
          break;
        }
        if (d == escape) {
          if (i + 1 >= word.size()) {
            ++i;
            continue;
          }
          const char next = word[i + 1];
          if (next == '"' || next == '$' || next == escape) {
            literal(next);
            i += 2;
            continue;
          }
          // Any other escape stays as written, as in a shell.
          literal(d);
          ++i;
          continue;
        }
        out += d;  // a `$` here is a reference
        ++i;
      }
    } else if (c == escape) {
      if (i + 1 < word.size()) {
        literal(word[i + 1]);
      }
      i += 2;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

}  // namespace orvane_builder::dockerfile
