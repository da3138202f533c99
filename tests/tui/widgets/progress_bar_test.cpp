#include "tui/widgets/progress_bar.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvane_tui {
namespace {

int count(const std::string& row, const std::string& glyph) {
  int n = 0;
  for (std::size_t at = row.find(glyph); at != std::string::npos;
       at = row.find(glyph, at + glyph.size())) {
    ++n;
  }
  return n;
}

TEST(ProgressBar, FillsRoundedShareAndPutsTheLabelAfterTheBar) {
  Buffer buf(Rect{0, 0, 64, 1});
  ProgressBar{
      "3/10 instructions", fg(Color::cyan), fg(Color::white), 3, 10, false}
      .render(buf.area(), buf);
  const std::string row = buf.row_text(0);
  EXPECT_EQ(count(row, "█"), 14);  // 0.3 x 46 = 13.8
  EXPECT_EQ(count(row, "░"), 32);
  EXPECT_TRUE(row.ends_with("░ 3/10 instructions")) << row;
  EXPECT_EQ(buf.at(0, 0).fg, Color::cyan);
  EXPECT_EQ(buf.at(46, 0).fg, Color::white);
}

TEST(ProgressBar, EdgeCases) {
  {
    SCOPED_TRACE("total 0: nothing filled; percentage appended");
    Buffer buf(Rect{0, 0, 20, 1});
    ProgressBar{"x", {}, {}, 5, 0, true}.render(buf.area(), buf);
    EXPECT_EQ(buf.row_text(0), "░░░░░░░░░░░░░░░ x 0%");
  }
  {
    SCOPED_TRACE("current beyond total is full");
    Buffer buf(Rect{0, 0, 8, 1});
    ProgressBar{std::nullopt, {}, {}, 9, 3, false}.render(buf.area(), buf);
    EXPECT_EQ(buf.row_text(0), "████████");
  }
  {
    SCOPED_TRACE("bar of 4 or less: only the trimmed label");
    Buffer buf(Rect{0, 0, 12, 1});
    ProgressBar{"1/2 steps", {}, fg(Color::white), 1, 2, false}.render(
        buf.area(), buf);
    EXPECT_EQ(buf.row_text(0), "1/2 steps   ");
  }
  {
    SCOPED_TRACE("2 columns: nothing");
    Buffer buf(Rect{0, 0, 2, 1});
    ProgressBar{"x", {}, {}, 1, 1, false}.render(buf.area(), buf);
    EXPECT_EQ(buf.row_text(0), "  ");
  }
}

}  // namespace
}  // namespace orvane_tui
