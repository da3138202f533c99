/*
 * Parses an ignore file into compiled patterns and decides, per path, whether every reading
 * buildah may give them leaves that path out. parse splits the text into lines and hands each kept
 * line to compile, which turns it into tokens and marks patterns of uncertain meaning as doubtful.
 * matches runs tokens over a path as a set of reachable positions, match widens that to parent
 * directories and answers maybe for doubtful patterns, and excludes folds all patterns in order
 * over the outcomes still possible.
 */
#include "builder/layer_cache/ignore_rules.hpp"

#include <algorithm>

#include "builder/slash_path.hpp"
#include "builder/text.hpp"

namespace orvane_builder::layer_cache {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9');
}

// A pattern in the form the matcher uses: cleaned, relative.
std::string relative_pattern(std::string_view text) {
  std::string cleaned = clean_path(text);
  // A leading "/" is dropped so that anchored and unanchored patterns read alike; a bare "/" stays
  // as it is.
  if (cleaned.size() > 1 && cleaned.front() == '/') {
    cleaned.erase(0, 1);
  }
  return cleaned;
}

}  // namespace

IgnoreRules IgnoreRules::parse(std::string_view text) {
  IgnoreRules rules;
  bool first = true;
  std::size_t start = 0;
  // The <= bound also visits the empty text after a final newline, which is then skipped as blank.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const bool first_line = first;
    first = false;
    // A comment needs "#" as its very first byte, so a byte-order mark ahead of "#" makes the line
    // a pattern, which compile marks doubtful.
    if (!line.empty() && line.front() == '#') {
      continue;
    }
    if (text::trim_unicode(line).empty()) {
      continue;
    }
    Pattern pattern = compile(line, first_line);
    // A single exception anywhere in the file sets has_exceptions.
    rules.has_exceptions_ = rules.has_exceptions_ || pattern.exception;
    rules.patterns_.push_back(std::move(pattern));
  }
  return rules;
}

IgnoreRules::Pattern IgnoreRules::compile(std::string_view line,
                                          bool first_line) {
  Pattern pattern;
  if (first_line && line.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    pattern.doubtful = true;
    line.remove_prefix(kByteOrderMark.size());
  }
  std::string_view trimmed = text::trim_unicode(line);
  // Trimming that differs between Unicode and ASCII white space, or bytes that are not UTF-8,
  // leave open how buildah reads the line.
  if (trimmed != text::trim_ascii(line) || !text::is_valid_utf8(trimmed)) {
    pattern.doubtful = true;
  }
  if (!trimmed.empty() && trimmed.front() == '!') {
    pattern.exception = true;
    const std::string_view raw = trimmed.substr(1);
    trimmed = text::trim_unicode(raw);
    // Readers differ on white space after "!" and on cleaning exceptions.
    if (trimmed.empty() || trimmed != raw ||
        relative_pattern(trimmed) != trimmed) {
      pattern.doubtful = true;
    }
  }
  const std::string p = relative_pattern(trimmed);

  std::string literal;
  const auto flush = [&] {
    if (!literal.empty()) {
      pattern.tokens.push_back({TokenKind::literal, std::move(literal)});
      literal.clear();
    }
  };
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '*') {
      flush();
      if (i + 1 < p.size() && p[i + 1] == '*') {
        ++i;
        if (i + 1 < p.size() && p[i + 1] == '/') {
          ++i;
        }
        pattern.tokens.push_back(
            {i + 1 == p.size() ? TokenKind::rest : TokenKind::dir_prefix, {}});
      } else {
        pattern.tokens.push_back({TokenKind::star, {}});
      }
    } else if (c == '?') {
      flush();
      pattern.tokens.push_back({TokenKind::one, {}});
    } else if (c == '\\') {
      // An escaped letter or digit is a regular-expression class there.
      if (i + 1 == p.size() || is_alnum(p[i + 1])) {
        pattern.doubtful = true;
      } else {
        literal += p[++i];
      }
    } else if (std::string_view("+()|[]{}^").find(c) !=
               std::string_view::npos) {
      // Passed on to a regular expression as they are.
      pattern.doubtful = true;
      literal += c;
    } else {
      literal += c;
    }
  }
  flush();
  return pattern;
}

bool IgnoreRules::matches(const std::vector<Token>& tokens,
                          std::string_view path) {
  // The set of positions in `path` reachable after each token.
  const std::size_t n = path.size();
  // Strings rather than vectors: GCC's -O2 null-dereference check cannot see
  // that a vector of n + 1 elements is never empty.
  std::string current(n + 1, '\0');
  // Position 0 is reachable before any token; each byte of current is a flag, not a count.
  current[0] = 1;
  for (const auto& token : tokens) {
    std::string next(n + 1, '\0');
    switch (token.kind) {
      case TokenKind::literal:
        for (std::size_t p = 0; p <= n; ++p) {
          // A match means the literal fits inside the path, so p plus its length never passes n.
          if (current[p] != 0 && path.substr(p, token.text.size()) ==
                                     std::string_view(token.text)) {
            next[p + token.text.size()] = 1;
          }
        }
        break;
      case TokenKind::star: {
        bool active = false;
        for (std::size_t p = 0; p <= n; ++p) {
          // From the first reachable position on, each position is reachable until a "/" is
          // passed; the position of the "/" itself is still reached, so "*" never consumes a
          // separator.
          active = active || current[p] != 0;
          if (active) {
            next[p] = 1;
          }
          if (p < n && path[p] == '/') {
            active = false;
          }
        }
        break;
      }
      case TokenKind::one:
        for (std::size_t p = 0; p < n; ++p) {
          if (current[p] != 0 && path[p] != '/') {
            char32_t cp = 0;
            // "?" takes one whole UTF-8 code point; when decode_utf8 gives a length of zero, one
            // byte is taken.
            const std::size_t length = text::decode_utf8(path, p, cp);
            next[p + (length == 0 ? 1 : length)] = 1;
          }
        }
        break;
      case TokenKind::rest: {
        bool active = false;
        for (std::size_t p = 0; p <= n; ++p) {
          active = active || current[p] != 0;
          next[p] = active ? 1 : 0;
        }
        break;
      }
      case TokenKind::dir_prefix: {
        bool active = false;
        for (std::size_t p = 0; p <= n; ++p) {
          // Reachable positions stay, standing for an empty prefix, and each position just after a
          // "/" at or beyond one is added: from 0 on "a/b/x", positions 0, 2 and 4 become
          // reachable.
          if (current[p] != 0) {
            active = true;
            next[p] = 1;
          }
          if (p < n && active && path[p] == '/') {
            next[p + 1] = 1;
          }
        }
        break;
      }
    }
    current = std::move(next);
  }
  // Only a run that ends exactly at the end of the path matches; leftover text fails.
  return current[n] != 0;
}

IgnoreRules::Match IgnoreRules::match(const Pattern& pattern,
                                      std::string_view path) {
  if (pattern.doubtful) {
    return Match::maybe;
  }
  if (matches(pattern.tokens, path)) {
    return Match::yes;
  }
  // A pattern that matches a parent directory covers the path too.
  for (std::size_t i = path.find('/'); i != std::string_view::npos;
       i = path.find('/', i + 1)) {
    // Each proper prefix ending before a "/" is tried in turn: for "a/b/c", first "a", then "a/b".
    if (matches(pattern.tokens, path.substr(0, i))) {
      return Match::yes;
    }
  }
  return Match::no;
}

bool IgnoreRules::exact() const {
  // Both conditions are needed, since an exception or a doubtful pattern can turn a sure answer
  // into a maybe.
  return !has_exceptions_ &&
         std::ranges::none_of(patterns_, &Pattern::doubtful);
}

bool IgnoreRules::excludes(std::string_view path) const {
  // Every verdict buildah may reach, with doubtful patterns going both ways.
  bool may_keep = true;
  bool may_exclude = false;
  for (const auto& pattern : patterns_) {
    bool keep = false;
    bool exclude = false;
    // The two outcomes, kept and excluded, are each carried through the pattern separately when
    // still possible.
    for (const bool excluded : {false, true}) {
      if (!(excluded ? may_exclude : may_keep)) {
        continue;
      }
      // An exclusion only applies to a path not yet excluded, an exception
      // only to one that is.
      if (pattern.exception != excluded) {
        (excluded ? exclude : keep) = true;
        continue;
      }
      // yes moves the outcome, no keeps it and maybe keeps both: with "build" then a doubtful
      // "!x", "build/a" ends as possibly kept, so it is not reported as excluded.
      const Match m = match(pattern, path);
      if (m != Match::no) {
        (pattern.exception ? keep : exclude) = true;
      }
      if (m != Match::yes) {
        (excluded ? exclude : keep) = true;
      }
    }
    may_keep = keep;
    may_exclude = exclude;
  }
  // A path counts as excluded only when exclusion is the one outcome left.
  return may_exclude && !may_keep;
}

}  // namespace orvane_builder::layer_cache
