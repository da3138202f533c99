/*
 * Exercises the text helpers: splitting and trimming on Unicode whitespace, bounded unsigned
 * parsing, UTF-8 validation, decoding and encoding, lossy decoding, and quoting for shells, JSON
 * lists, hex and printable output. Byte strings are written as escapes so each case pins exact
 * encodings.
 */
#include "builder/text.hpp"

#include <gtest/gtest.h>

namespace orvane_builder::text {
namespace {

TEST(Text, SplitsAndTrimsOnUnicodeWhiteSpace) {
  using V = std::vector<std::string>;
  // The literal is split after the escape because \x keeps consuming hex digits, and "c" is one,
  // so it would otherwise join the escape.
  EXPECT_EQ(split_unicode_whitespace("  a\t b\xE3\x80\x80" "c\n"), (V{"a", "b", "c"}));
  EXPECT_EQ(split_unicode_whitespace(""), V{});
  EXPECT_EQ(trim_unicode("\xC2\xA0 x y \xE2\x80\x83"), "x y");
  EXPECT_EQ(trim_start_unicode("\n\tbase:"), "base:");
  // Trimming walks back from the end: what ends a text must still be read
  // as whole characters.
  EXPECT_EQ(trim_unicode("x \xC3\xA9\xE3\x80\x80 "), "x \xC3\xA9");
  // A byte that cannot start a character is kept as it is; only the trailing space is trimmed.
  EXPECT_EQ(trim_unicode("\xE4\xB8\xAD\x80 "), "\xE4\xB8\xAD\x80");
  // An invalid byte stays as a word of its own rather than being dropped or merged into a
  // neighbour.
  EXPECT_EQ(split_unicode_whitespace("\xC3\xA9\xC2\xA0\xFF b"), (V{"\xC3\xA9", "\xFF", "b"}));
}

// Takes an upper bound and an out-parameter. A leading "+" is allowed; a "-", missing digits,
// inner spaces and values above the bound are rejected.
TEST(Text, ParseUnsigned) {
  std::uint64_t v = 0;
  EXPECT_TRUE(parse_unsigned("+80", 65535, v));
  EXPECT_EQ(v, 80u);
  EXPECT_TRUE(parse_unsigned("65535", 65535, v));
  EXPECT_FALSE(parse_unsigned("65536", 65535, v));
  EXPECT_FALSE(parse_unsigned("", 65535, v));
  EXPECT_FALSE(parse_unsigned("+", 65535, v));
  EXPECT_FALSE(parse_unsigned("-1", 65535, v));
  EXPECT_FALSE(parse_unsigned("1 2", 65535, v));
  // One more than UINT64_MAX must be rejected as overflow rather than wrapping around to a small
  // value.
  EXPECT_FALSE(parse_unsigned("18446744073709551616", UINT64_MAX, v));
}

TEST(Text, LossyDecodeReplacesInvalidBytes) {
  // Each invalid byte becomes the three-byte encoding of the replacement character, while valid
  // sequences pass through unchanged.
  EXPECT_EQ(to_utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(to_utf8_lossy("\xC3\xA9"), "\xC3\xA9");
  EXPECT_FALSE(is_valid_utf8("\xC0\x80"));  // overlong NUL
}

// What counts as UTF-8: the whole of Unicode's scalar values, nothing else.
TEST(Text, DecodesExactlyTheScalarValues) {
  struct Case {
    const char* bytes;
    std::size_t length;  // 0: invalid
    char32_t cp;
  };
  const Case cases[] = {
      {"A", 1, U'A'},
      {"\xC3\xA9", 2, 0xE9},
      {"\xE4\xB8\xAD", 3, 0x4E2D},
      {"\xF0\x9F\x98\x80", 4, 0x1F600},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"\xF4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xED\xA0\x80", 0, 0},      // a surrogate
      {"\xE0\x80\xAF", 0, 0},      // overlong
      {"\xE4\xB8", 0, 0},          // truncated
      {"\x80", 0, 0},              // a lone continuation byte
      {"\xFF", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    char32_t cp = 0;
    // decode_utf8 reads at an offset, 0 here, and returns the number of bytes it consumed. Each
    // valid case is then re-encoded to check that the round trip gives back the same bytes.
    EXPECT_EQ(decode_utf8(c.bytes, 0, cp), c.length);
    if (c.length != 0) {
      EXPECT_EQ(cp, c.cp);
      std::string encoded;
      append_utf8(encoded, cp);
      EXPECT_EQ(encoded, c.bytes);
    }
  }
}

TEST(Text, QuotedFormsForOtherPrograms) {
  // Inside single quotes nothing can be escaped, so a quote in the text closes the quoting, is
  // escaped, and reopens it.
  EXPECT_EQ(shell_quote("it's"), R"('it'\''s')");
  EXPECT_EQ(shell_quote(""), "''");
  // What a shell would expand stays literal.
  EXPECT_EQ(shell_quote("plain"), "'plain'");
  EXPECT_EQ(shell_quote("it's $(x) `y`"), R"('it'\''s $(x) `y`')");
  EXPECT_EQ(json_list({}), "[]");
  // Quotes, newlines and control bytes get JSON escapes, and items are joined by a comma and a
  // space.
  EXPECT_EQ(json_list({"a b", "say \"hi\"\n", "\x01"}),
            R"(["a b", "say \"hi\"\n", "\u0001"])");
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hex(bytes), "000fa5ff");
  EXPECT_EQ(printable("a\x1b[2J\tb\xC2\x85"), "a\\u{1b}[2J\tb\\u{85}");
}

}  // namespace
}  // namespace orvane_builder::text
