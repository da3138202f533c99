/*
 * Tests IgnoreRules::parse, excludes(path), which says whether the rules surely leave a context
 * path out, and has_exceptions. Later rules override earlier ones, so a '!' rule brings a path
 * back. A pattern whose meaning is in doubt makes excludes answer false rather than guess.
 */
#include "builder/layer_cache/ignore_rules.hpp"

#include <gtest/gtest.h>

namespace orvane_builder::layer_cache {
namespace {

// Patterns are anchored at the context root: z does not match src/z, and *.log does not reach d/.
// A match also covers everything below it, so a/b excludes a/b/c/deep but not a. ** spans any
// number of segments, zero included. Leading slashes, surrounding spaces, CRLF endings, ./ and ..
// are normalised away. A backslash makes * literal. Comments and blank lines are no rules.
TEST(IgnoreRules, ExcludesWhatBuildahLeavesOut) {
  struct Case {
    const char* rules;
    const char* path;
    bool excluded;
  };
  // The first rows were checked against buildah copy --ignorefile.
  const Case cases[] = {
      {"/a.txt", "a.txt", true},
      {"**/node_modules", "node_modules", true},
      {"**/node_modules", "node_modules/x/f", true},
      {"**/node_modules", "sub/node_modules/y/g", true},
      {"dir/*.txt\n!dir/keep.txt", "dir/drop.txt", true},
      {"dir/*.txt\n!dir/keep.txt", "dir/keep.txt", false},
      {"dir/*.txt\n!dir/keep.txt", "dir/sub/s.txt", false},
      {"  spaced  ", "spaced", true},
      {"a/b", "a/b/c/deep", true},
      {"a/b", "a", false},
      {"src/x", "src/x", true},
      {"z", "src/z", false},
      {"*.log", "a.log", true},
      {"*.log", "d/a.log", false},
      {"**", "d/e/f", true},
      {"**/*.log", "d/e/a.log", true},
      {"**/*.log", "a.log", true},
      {"d/**", "d/e/f", true},
      {"d/**", "dd/e", false},
      {"?.txt", "\xC3\xA9.txt", true},
      {"?.txt", "ab.txt", false},
      {"\\*.txt", "*.txt", true},
      {"\\*.txt", "a.txt", false},
      {"# a.txt\n\n", "a.txt", false},
      {"dir\n!dir/keep", "dir/keep", false},
      {"dir\n!dir/keep", "dir/other", true},
      {"a.txt\r\n", "a.txt", true},
      {"./x/../a.txt", "a.txt", true},
      // Patterns whose meaning is in doubt never make a path surely excluded.
      {"x+y", "x+y", false},
      {"[ab].txt", "a.txt", false},
      {"\\d", "d", false},
      {"\xEF\xBB\xBF"
       "a.txt",
       "a.txt", false},
      {"*.log\n!  keep.log", "keep.log", false},
      {"*.log\n![k]eep.log", "other.log", false},
      {"*.log\n!", "other.log", false},
      // A doubtful exclusion does not stop a later certain one.
      {"x+y\na.txt", "a.txt", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rules) + " / " + c.path);
    // Each case parses its rules afresh, so no state carries over between rows.
    EXPECT_EQ(IgnoreRules::parse(c.rules).excludes(c.path), c.excluded);
  }
}

// A '!' inside a comment is no exception. Only a real '!' rule makes has_exceptions true.
TEST(IgnoreRules, KnowsWhetherThereAreExceptions) {
  EXPECT_FALSE(IgnoreRules::parse("a\n# !b\n").has_exceptions());
  EXPECT_TRUE(IgnoreRules::parse("a\n!a/b\n").has_exceptions());
}

}  // namespace
}  // namespace orvane_builder::layer_cache
