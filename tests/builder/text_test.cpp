#include "builder/text.hpp"

#include <gtest/gtest.h>

namespace orvane_builder::text {
namespace {

TEST(Text, SplitsAndTrimsOnUnicodeWhiteSpace) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_unicode_whitespace("  a\t b\xE3\x80\x80" "c\n"), (V{"a", "b", "c"}));
  EXPECT_EQ(split_unicode_whitespace(""), V{});
  EXPECT_EQ(trim_unicode("\xC2\xA0 x y \xE2\x80\x83"), "x y");
  EXPECT_EQ(trim_start_unicode("\n\tbase:"), "base:");
  // Trimming walks back from the end: what ends a text must still be read
  // as whole characters.
  EXPECT_EQ(trim_unicode("x \xC3\xA9\xE3\x80\x80 "), "x \xC3\xA9");
  EXPECT_EQ(trim_unicode("\xE4\xB8\xAD\x80 "), "\xE4\xB8\xAD\x80");
  EXPECT_EQ(split_unicode_whitespace("\xC3\xA9\xC2\xA0\xFF b"), (V{"\xC3\xA9", "\xFF", "b"}));
}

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
  EXPECT_FALSE(parse_unsigned("18446744073709551616", UINT64_MAX, v));
}

TEST(Text, LossyDecodeReplacesInvalidBytes) {
  EXPECT_EQ(to_utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(to_utf8_lossy("\xC3\xA9"), "\xC3\xA9");
  EXPECT_FALSE(is_valid_utf8("\xC0\x80"));  // overlong NUL
}

}  // namespace
}  // namespace orvane_builder::text
