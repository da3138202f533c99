/*
 * Tests the Dockerfile argument helpers. parse_json_string_array decides whether text is an
 * exec-form JSON array of strings, and split_words cuts a line into words that keep their quotes,
 * which unquote then removes. The escape character is a parameter, so cases run with both
 * backslash and backtick. Literals::escaped makes unquote mark, with the escape character, the
 * dollars and backslashes that must stay literal.
 */
#include "builder/dockerfile/arguments.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane_builder::dockerfile {
namespace {

using Strings = std::vector<std::string>;

TEST(JsonStringArray, ReadsExecForms) {
  struct Case {
    std::string text;
    Strings expected;
  };
  const Case cases[] = {
      {R"(["node", "index.js"])", {"node", "index.js"}},
      {"  [ ]  ", {}},
      {R"(["a\"b", "\\", "\n\t", "\u00e9\u4e2d", "\ud83d\ude00", "\ud800x"])",
       {"a\"b", "\\", "\n\t", "\xC3\xA9\xE4\xB8\xAD", "\xF0\x9F\x98\x80",
        "\xEF\xBF\xBDx"}},
      {"[\"caf\xC3\xA9\"]\r\n", {"caf\xC3\xA9"}},
      // Lone surrogates of either half become U+FFFD; an escaped backslash
      // starts no escape.
      {R"(["\udc00", "\ud800\ud800\udc00", "\\ud800", "\u0041"])",
       {"\xEF\xBF\xBD", "\xEF\xBF\xBD\xF0\x90\x80\x80", "\\ud800", "A"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_json_string_array(c.text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, c.expected);
  }
}

TEST(JsonStringArray, TellsShellTextFromNonStringArrays) {
  struct Case {
    std::string text;
    JsonArrayError expected;
  };
  // not_an_array means the text is not a complete JSON array, because of broken syntax, trailing
  // text, a trailing comma or a raw control character. not_strings means valid JSON holding
  // something other than strings, which must still be reported for 100000 levels of nesting.
  const Case cases[] = {
      {"echo [x]", JsonArrayError::not_an_array},
      {"[broken", JsonArrayError::not_an_array},
      {R"(["a"] && true)", JsonArrayError::not_an_array},
      {R"(["a",])", JsonArrayError::not_an_array},
      {"[\"a\tb\"]", JsonArrayError::not_an_array},  // raw control character
      {R"(["a", 1)", JsonArrayError::not_an_array},
      {R"(["a", 1])", JsonArrayError::not_strings},
      {R"([null])", JsonArrayError::not_strings},
      {R"(["a", {"b": [1]}])", JsonArrayError::not_strings},
      {std::string(100000, '[') + std::string(100000, ']'),
       JsonArrayError::not_strings},
  };
  for (const auto& c : cases) {
    // Only the first 40 characters are traced, so the 200000-character case stays readable.
    SCOPED_TRACE(c.text.substr(0, 40));
    const auto parsed = parse_json_string_array(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.expected);
  }
}

TEST(Words, UnquoteCanMarkLiteralDollarsAndEscapes) {
  struct Case {
    const char* word;
    char escape;
    const char* expected;
  };
  // A dollar that came from single quotes or from an escape comes out preceded by the escape
  // character, and so does every kept backslash, while a plain $ref is left bare. An escaped quote
  // inside double quotes is simply unescaped, and the backtick case shows that the mark follows
  // the chosen escape.
  const Case cases[] = {
      {"$ref", '\\', "$ref"},
      {"'$lit'", '\\', "\\$lit"},
      {"\\$esc", '\\', "\\$esc"},
      {"\"$ref \\$lit\"", '\\', "$ref \\$lit"},
      {"'a\\b'", '\\', "a\\\\b"},
      {"\"a\\b\"", '\\', "a\\\\b"},  // kept as written, then marked
      {"\"q\\\"\"", '\\', "q\""},
      {"\\\\", '\\', "\\\\"},
      {"'$x'", '`', "`$x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    const auto u = unquote(c.word, c.escape, Literals::escaped);
    ASSERT_TRUE(u.has_value()) << u.error();
    EXPECT_EQ(*u, c.expected);
  }
}

TEST(Words, SplitKeepingQuotesThenUnquote) {
  struct Case {
    std::string text;
    char escape;
    Strings words;
    Strings unquoted;
  };
  // split_words keeps quotes and escapes inside each word, and plain unquote then strips them.
  // Adjacent single-quoted parts such as 'it''s' join, and a trailing lone escape is dropped. With
  // backtick as the escape, the backslash in c:\dir is an ordinary character, and `" escapes the
  // quote.
  const Case cases[] = {
      {R"(A="hello world" B='it''s' C=a\ b)",
       '\\',
       {R"(A="hello world")", "B='it''s'", R"(C=a\ b)"},
       {"A=hello world", "B=its", "C=a b"}},
      {R"(P="${HOME}/x:$PATH" Q='$lit' R=\$esc)",
       '\\',
       {R"(P="${HOME}/x:$PATH")", "Q='$lit'", R"(R=\$esc)"},
       {"P=${HOME}/x:$PATH", "Q=$lit", "R=$esc"}},
      {R"(A="q\"uote\\d\n" B='\n')",
       '\\',
       {R"(A="q\"uote\\d\n")", R"(B='\n')"},
       {R"(A=q"uote\d\n)", R"(B=\n)"}},
      {"E=\"\" F= \t G", '\\', {"E=\"\"", "F=", "G"}, {"E=", "F=", "G"}},
      {R"(W=c:\dir V="a`"b")",
       '`',
       {R"(W=c:\dir)", R"(V="a`"b")"},
       {R"(W=c:\dir)", R"(V=a"b)"}},
      {"A=x\\", '\\', {"A=x"}, {"A=x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto views = split_words(c.text, c.escape);
    const Strings words(views.begin(), views.end());
    EXPECT_EQ(words, c.words);
    Strings unquoted;
    for (const auto& w : words) {
      const auto u = unquote(w, c.escape);
      ASSERT_TRUE(u.has_value()) << u.error();
      unquoted.push_back(*u);
    }
    EXPECT_EQ(unquoted, c.unquoted);
  }
}

TEST(Words, UnterminatedQuotesAreErrors) {
  EXPECT_EQ(
      unquote("\"abc", '\\').error(),
      "unexpected end of statement while looking for matching double-quote");
  EXPECT_EQ(
      unquote("a'bc", '\\').error(),
      "unexpected end of statement while looking for matching single-quote");
  // split_words does not fail on an unclosed quote: it keeps the rest of the text as one word and
  // leaves the error to unquote.
  const auto words = split_words("A=\"x y", '\\');
  EXPECT_EQ(Strings(words.begin(), words.end()), Strings{"A=\"x y"});
}

}  // namespace
}  // namespace orvane_builder::dockerfile
