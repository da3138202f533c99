#include "tui/widgets/paragraph.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane_tui {
namespace {

std::vector<std::string> wrapped(std::string_view line, int width) {
  std::vector<std::string> rows;
  for (const auto r : wrap_words(line, width)) {
    rows.emplace_back(r);
  }
  return rows;
}

TEST(WrapWords, BreaksAtBlanksKeepsLeadingBlanksAndSplitsLongWords) {
  struct Case {
    const char* name;
    std::string_view line;
    int width;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {"fits", "a b", 5, {"a b"}},
      {"breaks at blanks", "one two three", 7, {"one two", "three"}},
      {"keeps leading blanks", "   indented text", 11, {"   indented", "text"}},
      {"inner blank runs stay", "a   b", 5, {"a   b"}},
      {"long word split", "abcdefgh xy", 3, {"abc", "def", "gh", "xy"}},
      {"wide glyphs count two", "日本語", 4, {"日本", "語"}},
      {"empty line", "", 4, {""}},
      {"no room", "abc", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wrapped(c.line, c.width), c.rows);
  }
}

TEST(WrapWords, StopsAtTheRowLimit) {
  const std::string huge(100000, 'x');
  EXPECT_EQ(wrap_words(huge, 10, 3).size(), 3U);
}

TEST(Paragraph, WrapsEachLineCentresAndClipsToTheArea) {
  Buffer buf(Rect{0, 0, 9, 4});
  Paragraph("error: it broke\nsecond\nthird\nfourth")
      .style(fg(Color::red))
      .wrap(Wrap::words)
      .render(buf.area(), buf);
  EXPECT_EQ(buf.row_text(0), "error: it");
  EXPECT_EQ(buf.row_text(1), "broke    ");
  EXPECT_EQ(buf.row_text(2), "second   ");
  EXPECT_EQ(buf.row_text(3), "third    ");
  EXPECT_EQ(buf.at(8, 1).fg, Color::red);  // the style covers the area

  Buffer footer(Rect{0, 0, 10, 1});
  Paragraph("quit").alignment(Alignment::center).render(footer.area(), footer);
  EXPECT_EQ(footer.row_text(0), "   quit   ");

  Buffer unwrapped(Rect{0, 0, 4, 1});
  Paragraph("abcdef").render(unwrapped.area(), unwrapped);
  EXPECT_EQ(unwrapped.row_text(0), "abcd");
}

}  // namespace
}  // namespace orvane_tui
