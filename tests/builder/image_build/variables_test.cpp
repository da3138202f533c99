/*
 * Checks expand_word, which expands $NAME and ${NAME...} references in a word against a StringMap
 * and either strips or keeps quotes and escapes. Each test builds a table of cases and runs every
 * case through expand_word under SCOPED_TRACE, so a failure names the word. It then compares
 * either the expanded text or the displayed error. The default call treats backslash as the escape
 * and strips quotes. The unquoted syntax and another escape character are tested on their own.
 */
#include "builder/image_build/variables.hpp"

#include <gtest/gtest.h>

namespace orvane_builder::image_build {
namespace {

// Expected values were taken from buildah bud 1.28 building LABEL l=<word>
// with ARG A=v.
TEST(ExpandWord, FollowsBuildahWordSemantics) {
  // EMPTY is set but empty, so ${EMPTY:-d} takes the default just as an unset name does. SP holds
  // a space, to show that double quotes keep it in the result.
  const StringMap vars{{"A", "v"}, {"EMPTY", ""}, {"SP", "a b"}};
  struct Case {
    const char* word;
    const char* expected;
  };
  // Outside quotes, a backslash escapes whatever character follows it, so a\b gives ab. A lone
  // backslash at the very end is dropped.
  const Case cases[] = {
      {"plain", "plain"},
      {"$A", "v"},
      {"${A}x", "vx"},
      {"$A.txt", "v.txt"},
      {"$A$A", "vv"},
      {"$UNSET", ""},
      {"$A_1", ""},  // the name runs on through letters, digits and _
      {"\xC3\xA9$A\xC3\xA9", "\xC3\xA9"},  // and through non-ASCII letters
      {"$1x", "x"},                        // a leading digit is a name alone
      {"$", "$"},
      {"a$", "a$"},
      {"$-", "$-"},
      {"${}", ""},
      {"${A:-d}", "v"},
      {"${UNSET:-d}", "d"},
      {"${EMPTY:-d}", "d"},
      {"${UNSET:-\"q r\"}", "q r"},
      {"${UNSET:-$A}", "v"},
      {"${A:+alt}", "alt"},
      {"${UNSET:+alt}", ""},
      {"${A:-x", "v"},  // an unclosed default runs to the end of the word
      {"'$A'", "$A"},
      {"'it''s'", "its"},
      {"\"$A\"", "v"},
      {"\"$SP\"", "a b"},
      {"\"a'b\"", "a'b"},
      {"a\\$b", "a$b"},
      {"\\$", "$"},
      {"\\\"x\\\"", "\"x\""},
      {"a\\\\b", "a\\b"},
      {"a\\b", "ab"},
      {"trailing\\", "trailing"},
      {"\"a\\b\"", "a\\b"},  // inside double quotes only " $ \ are escaped
      {"\"a\\\"b\"", "a\"b"},
      {"\"a\\$A\"", "a$A"},
      {"bu\xFFn$A", "bu\xFFnv"},  // invalid UTF-8 passes through
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    const auto result = expand_word(c.word, vars);
    // ASSERT ends the whole test before *result would be read from an error value. The failure
    // message carries the expander's own display text.
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(*result, c.expected);
  }
}

TEST(ExpandWord, ReportsMalformedWords) {
  const StringMap vars{{"A", "v"}};
  struct Case {
    const char* word;
    const char* message;
  };
  // An unclosed ${A with no colon is reported as a missing ':'. By contrast, ${A:-x above is
  // accepted and runs to the end of the word.
  const Case cases[] = {
      {"${A-b}", "Missing ':' in substitution: ${A-b}"},
      {"${A", "Missing ':' in substitution: ${A"},
      {"x${A%x}", "Missing ':' in substitution: x${A%x}"},
      {"${A:?x}", "Unsupported modifier (?) in substitution: ${A:?x}"},
      {"${A:=z}", "Unsupported modifier (=) in substitution: ${A:=z}"},
      {"\"$A",
       "unexpected end of statement while looking for matching double-quote"},
      {"x\"y",
       "unexpected end of statement while looking for matching double-quote"},
      {"'abc",
       "unexpected end of statement while looking for matching single-quote"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    const auto result = expand_word(c.word, vars);
    ASSERT_FALSE(result.has_value());
    // Every displayed error is the fixed prefix followed by the message, so the table holds only
    // the varying part.
    EXPECT_EQ(result.error().display(),
              std::string("Variable expansion failed: ") + c.message);
  }
}

TEST(ExpandWord, UnquotedWordsKeepTheirQuotes) {
  // ENV, LABEL and ARG texts come unquoted from the reader, literal $ marked.
  const StringMap vars{{"A", "v"}};
  struct Case {
    const char* word;
    const char* expected;
  };
  // Quotes stay in the output but are still scanned, so "$A" inside double quotes becomes "v". A
  // lone apostrophe, as in it's, is not an error here, unlike 'abc in the default syntax.
  const Case cases[] = {
      {"quoted \"$A\" 'x'", "quoted \"v\" 'x'"},
      {"\\$A costs 5\\$", "$A costs 5$"},
      {"a\\\\b", "a\\b"},
      {"${UNSET:-\"d\"}", "\"d\""},
      {"it's", "it's"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    const auto result = expand_word(c.word, vars, '\\', WordSyntax::unquoted);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(*result, c.expected);
  }
}

TEST(ExpandWord, HonoursAnotherEscapeCharacter) {
  const StringMap vars{{"A", "v"}};
  EXPECT_EQ(expand_word("a`$A\\b", vars, '`').value(), "a$A\\b");
  // The word "`"`$A" opens a double quote, `" gives a literal quote and `$ a literal $. The
  // closing quote is then stripped, which leaves "$A.
  EXPECT_EQ(expand_word("\"`\"`$A\"", vars, '`').value(), "\"$A");
}

}  // namespace
}  // namespace orvane_builder::image_build
