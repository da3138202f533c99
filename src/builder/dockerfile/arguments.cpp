#include "builder/dockerfile/arguments.hpp"

#include <nlohmann/json.hpp>
#include <optional>

#include "builder/text.hpp"

namespace orvane_builder::dockerfile {
namespace {

// The four hexadecimal digits at `pos`, if there are four.
std::optional<unsigned> hex4(std::string_view s, std::size_t pos) {
  if (pos + 4 > s.size()) {
    return std::nullopt;
  }
  unsigned value = 0;
  for (std::size_t k = pos; k < pos + 4; ++k) {
    const char c = s[k];
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * 16 + digit;
  }
  return value;
}

bool is_low_surrogate(std::optional<unsigned> cp) {
  return cp && *cp >= 0xDC00 && *cp <= 0xDFFF;
}

// `s` with every \u escape of a lone surrogate replaced by \uFFFD, as
// Docker reads them; a JSON parser would refuse the whole array.
std::string replace_lone_surrogates(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_string = false;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (!in_string || c != '\\' || i + 1 >= s.size()) {
      in_string = in_string != (c == '"');
      out += c;
      ++i;
      continue;
    }
    const auto cp = s[i + 1] == 'u' ? hex4(s, i + 2) : std::nullopt;
    if (!cp) {
      out.append(s.substr(i, 2));  // any other escape: the parser checks it
      i += 2;
      continue;
    }
    const bool high = *cp >= 0xD800 && *cp <= 0xDBFF;
    if (high && s.substr(i + 6).starts_with("\\u") &&
        is_low_surrogate(hex4(s, i + 8))) {
      out.append(s.substr(i, 12));  // a pair
      i += 12;
    } else if (high || is_low_surrogate(cp)) {
      out += "\\uFFFD";
      i += 6;
    } else {
      out.append(s.substr(i, 6));
      i += 6;
    }
  }
  return out;
}

}  // namespace

std::expected<std::vector<std::string>, JsonArrayError> parse_json_string_array(
    std::string_view text) {
  const std::string_view s = text::trim_start_unicode(text);
  if (s.empty() || s.front() != '[') {
    return std::unexpected(JsonArrayError::not_an_array);
  }
  // The library's parser keeps its own stack, so nesting depth cannot hurt.
  const auto json = nlohmann::json::parse(replace_lone_surrogates(s), nullptr,
                                          /*allow_exceptions=*/false);
  if (!json.is_array()) {
    return std::unexpected(JsonArrayError::not_an_array);
  }
  std::vector<std::string> items;
  items.reserve(json.size());
  for (const auto& item : json) {
    if (!item.is_string()) {
      return std::unexpected(JsonArrayError::not_strings);
    }
    items.push_back(item.get<std::string>());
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
