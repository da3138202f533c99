#include "tui/widgets/block.hpp"

#include <gtest/gtest.h>

namespace orvane_tui {
namespace {

TEST(Block, DrawsSingleLineBordersWithTheTitleInTheTopBorder) {
  Buffer buf(Rect{0, 0, 12, 3});
  Block(" Out ", fg(Color::dark_gray)).render(buf.area(), buf);
  EXPECT_EQ(buf.row_text(0), "┌ Out ─────┐");
  EXPECT_EQ(buf.row_text(1), "│          │");
  EXPECT_EQ(buf.row_text(2), "└──────────┘");
  EXPECT_EQ(buf.at(0, 0).fg, Color::dark_gray);
  EXPECT_EQ(buf.at(2, 0).fg,
            Color::dark_gray);  // the title keeps the border's colour
  EXPECT_EQ(buf.at(1, 1).fg, Color::reset);
  EXPECT_EQ(Block::inner(Rect{2, 3, 12, 3}), (Rect{3, 4, 10, 1}));
}

TEST(Block, ClipsTitleAndBordersToTheAreaAndBuffer) {
  Buffer buf(Rect{0, 0, 6, 2});
  Block(" A long title ").render(Rect{0, 0, 6, 2}, buf);
  EXPECT_EQ(buf.row_text(0), "┌ A l┐");
  EXPECT_EQ(buf.row_text(1), "└────┘");
  // An area partly outside the buffer draws what lies inside.
  Buffer small(Rect{0, 0, 3, 3});
  Block().render(Rect{1, 1, 5, 5}, small);
  EXPECT_EQ(small.row_text(1), " ┌─");
  EXPECT_EQ(small.row_text(2), " │ ");
}

}  // namespace
}  // namespace orvane_tui
