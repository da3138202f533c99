#pragma once

// The ignore file of a build context (.containerignore or .dockerignore) as
// buildah's copier reads it: one pattern a line; lines starting with "#" and
// blank ones skipped; white space trimmed; "!" marks an exception; patterns
// are cleaned paths relative to the context; "*" and "?" stop at "/", "**"
// spans directories; a pattern that matches a parent directory covers
// everything below it; the last pattern that applies decides.
//
// The answers feed cache keys, where leaving out a file that buildah copies
// would let a stale layer be reused. So `excludes` says yes only when buildah
// surely leaves a path out: a pattern whose meaning is in doubt (regular
// expression characters the pattern language passes through, bracket
// classes, a byte-order mark) may match anything, which for an exception
// means the path may be copied after all.

#include <string>
#include <string_view>
#include <vector>

namespace orvane_builder::layer_cache {

class IgnoreRules {
 public:
  static IgnoreRules parse(std::string_view text);

  // Whether buildah surely leaves `path` (relative to the context, "/"
  // separated, clean) out of a copy.
  bool excludes(std::string_view path) const;
  // Whether some pattern is an exception: an excluded directory may then
  // still hold files that are copied.
  bool has_exceptions() const { return has_exceptions_; }
  // Whether `excludes` is exact both ways: no exception, and no pattern
  // whose meaning is in doubt.
  bool exact() const;

 private:
  enum class TokenKind {
    literal,     // the text, byte for byte
    star,        // any run of characters but "/"
    one,         // one character but "/"
    rest,        // anything at all, to the end
    dir_prefix,  // nothing, or anything that ends with "/"
  };
  struct Token {
    TokenKind kind;
    std::string text;
  };
  struct Pattern {
    bool exception = false;
    bool doubtful = false;  // may match any path
    std::vector<Token> tokens;
  };
  enum class Match { no, yes, maybe };

  static Pattern compile(std::string_view line, bool first_line);
  static bool matches(const std::vector<Token>& tokens, std::string_view path);
  static Match match(const Pattern& pattern, std::string_view path);

  std::vector<Pattern> patterns_;
  bool has_exceptions_ = false;
};

}  // namespace orvane_builder::layer_cache
