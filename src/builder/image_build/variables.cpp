/*
 * Expands variable references in one word against a map in a single left-to-right pass over
 * decoded code points. Quotes are honoured only for the dockerfile syntax. $NAME, ${NAME},
 * ${NAME:-alt} and ${NAME:+alt} are expanded, and the alternative is read by the same rules up to
 * its closing brace. An unknown variable gives the empty string. An unterminated quote, a missing
 * ':' or an unknown modifier returns a VariableExpansion error.
 */
#include "builder/image_build/variables.hpp"

#include <utf8proc.h>

#include "builder/text.hpp"

namespace orvane_builder::image_build {
namespace {

// A sentinel above every Unicode code point, which peek returns at the end of the word.
constexpr char32_t kEnd = 0xFFFFFFFF;

bool is_letter(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

bool is_digit(char32_t cp) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp)) ==
         UTF8PROC_CATEGORY_ND;
}

// A one-pass reader of one word. Bytes that are not valid UTF-8 are read as
// single characters and copied through.
class WordExpander {
 public:
  WordExpander(std::string_view word, const StringMap& variables, char escape,
               WordSyntax syntax)
      : word_(word),
        variables_(variables),
        escape_(static_cast<unsigned char>(escape)),
        quotes_(syntax == WordSyntax::dockerfile) {}

  Result<std::string> run() { return until(kEnd); }

 private:
  char32_t peek(std::size_t* length = nullptr) const {
    if (pos_ >= word_.size()) {
      return kEnd;
    }
    char32_t cp = 0;
    std::size_t n = text::decode_utf8(word_, pos_, cp);
    // A zero length marks bytes that do not decode; the single byte then counts as one character.
    if (n == 0) {
      cp = static_cast<unsigned char>(word_[pos_]);
      n = 1;
    }
    if (length != nullptr) {
      *length = n;
    }
    return cp;
  }

  // Consumes one character and returns its bytes.
  std::string_view next() {
    std::size_t n = 0;
    if (peek(&n) == kEnd) {
      return {};
    }
    const std::string_view bytes = word_.substr(pos_, n);
    pos_ += n;
    return bytes;
  }

  std::unexpected<BuildError> error(std::string message) const {
    return fail(VariableExpansion{std::move(message)});
  }

  // Reads up to `stop` (consumed) or the end of the word.
  Result<std::string> until(char32_t stop) {
    std::string out;
    while (peek() != kEnd) {
      const char32_t ch = peek();
      // The stop character is consumed but not copied: in ${A:-x}y the inner call reads x and
      // stops after }, leaving y to the outer loop.
      if (stop != kEnd && ch == stop) {
        next();
        break;
      }
      if (ch == '\'' && quotes_) {
        auto quoted = single_quoted();
        if (!quoted) {
          return quoted;
        }
        out += *quoted;
      } else if (ch == '"' && quotes_) {
        auto quoted = double_quoted();
        if (!quoted) {
          return quoted;
        }
        out += *quoted;
      } else if (ch == '$') {
        auto value = dollar();
        if (!value) {
          return value;
        }
        out += *value;
      } else {
        const std::string_view bytes = next();
        // An escaped character is copied literally, so with the default escape \$ gives $ and
        // starts no reference.
        if (ch == escape_) {
          if (peek() == kEnd) {
            break;  // a trailing escape is dropped
          }
          out += next();
        } else {
          out += bytes;
        }
      }
    }
    return out;
  }

  // Everything up to the next single quote, literally; no escapes.
  Result<std::string> single_quoted() {
    next();
    std::string out;
    while (true) {
      if (peek() == kEnd) {
        return error(
            "unexpected end of statement while looking for matching "
            "single-quote");
      }
      if (peek() == '\'') {
        next();
        return out;
      }
      out += next();
    }
  }

  // Up to the next double quote; "$" expands, and the escape character
  // escapes only ", $ and itself (elsewhere it stays as written).
  Result<std::string> double_quoted() {
    next();
    std::string out;
    while (true) {
      const char32_t ch = peek();
      if (ch == kEnd) {
        return error(
            "unexpected end of statement while looking for matching "
            "double-quote");
      }
      if (ch == '"') {
        next();
        return out;
      }
      if (ch == '$') {
        auto value = dollar();
        if (!value) {
          return value;
        }
        out += *value;
        continue;
      }
      const std::string_view bytes = next();
      if (ch == escape_) {
        const char32_t after = peek();
        if (after == kEnd) {
          continue;  // a trailing escape is dropped
        }
        // With the default escape, "a\b" keeps its backslash and gives a\b, while "\$x" gives $x.
        if (after == '"' || after == '$' || after == escape_) {
          out += next();
          continue;
        }
      }
      out += bytes;
    }
  }

  std::string name() {
    std::string out;
    while (peek() != kEnd) {
      const char32_t ch = peek();
      // A leading digit is a whole one-character name: $1abc looks up 1 and leaves abc as plain
      // text.
      if (out.empty() && is_digit(ch)) {
        return std::string(next());
      }
      // Letters and digits of any script count, so names are not limited to ASCII.
      if (!is_letter(ch) && !is_digit(ch) && ch != '_') {
        break;
      }
      out += next();
    }
    return out;
  }

  std::string lookup(std::string_view variable) const {
    const std::string* value = variables_.find(variable);
    return value != nullptr ? *value : std::string();
  }

  Result<std::string> dollar() {
    next();
    if (peek() != '{') {
      const std::string variable = name();
      // A `$` with no name after it, as in "$-", stays a literal `$`.
      if (variable.empty()) {
        return std::string("$");
      }
      return lookup(variable);
    }
    next();
    const std::string variable = name();
    if (peek() == '}') {
      next();
      return lookup(variable);
    }
    if (peek() != ':') {
      return error("Missing ':' in substitution: " + std::string(word_));
    }
    next();
    const char32_t modifier = peek();
    const std::string modifier_text(next());
    // The alternative is read with the full rules, so it may hold quotes and references; an
    // unclosed ${A:-x runs on to the end of the word without error.
    auto alternative = until('}');
    if (!alternative) {
      return alternative;
    }
    const std::string value = lookup(variable);
    // With A=1, ${A:+yes} gives yes and ${A:-no} gives 1; with A unset or empty they give the
    // empty string and no, because both cases look the same to lookup.
    if (modifier == '+') {
      return value.empty() ? value : *alternative;
    }
    if (modifier == '-') {
      return value.empty() ? *alternative : value;
    }
    // The alternative is read before the modifier is judged, so an error inside it is reported
    // first.
    return error("Unsupported modifier (" + modifier_text +
                 ") in substitution: " + std::string(word_));
  }

  std::string_view word_;
  const StringMap& variables_;
  char32_t escape_;
  bool quotes_;
  std::size_t pos_ = 0;
};

}  // namespace

// Each call builds a fresh expander, so no position or state carries over from one word to the
// next.
Result<std::string> expand_word(std::string_view word,
                                const StringMap& variables, char escape,
                                WordSyntax syntax) {
  return WordExpander(word, variables, escape, syntax).run();
}

}  // namespace orvane_builder::image_build
