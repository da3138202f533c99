#include "tui/unicode.hpp"

#include <gtest/gtest.h>

namespace orvane_tui {
namespace {

TEST(Unicode, WidthsDoNotDependOnTheLocale) {
  // The tests run under the C locale, where wcwidth gives -1 for these.
  EXPECT_EQ(char_width(U'a'), 1);
  EXPECT_EQ(char_width(U'▶'), 1);
  EXPECT_EQ(char_width(U'日'), 2);
  EXPECT_EQ(char_width(0x301), 0);  // combining acute
  EXPECT_EQ(char_width(0x1B), 0);
  EXPECT_EQ(text_width("a日✓"), 4);
}

TEST(Unicode, FloorCharBoundaryNeverSplitsACharacter) {
  const std::string_view text = "ab日c";  // 日 is bytes 2..4
  EXPECT_EQ(floor_char_boundary(text, 2), 2U);
  EXPECT_EQ(floor_char_boundary(text, 3), 2U);
  EXPECT_EQ(floor_char_boundary(text, 4), 2U);
  EXPECT_EQ(floor_char_boundary(text, 5), 5U);
  EXPECT_EQ(floor_char_boundary(text, 99), text.size());
}

}  // namespace
}  // namespace orvane_tui
