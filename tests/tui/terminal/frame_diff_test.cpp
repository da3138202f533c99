#include "tui/terminal/frame_diff.hpp"

#include <gtest/gtest.h>

namespace orvane_tui {
namespace {

TEST(FrameDiff, SgrSelectsExactlyTheCellsStyle) {
  Cell cell;
  EXPECT_EQ(sgr_sequence(cell), "\x1b[0m");
  cell.apply(fg(Color::yellow).add(Modifier::bold));
  EXPECT_EQ(sgr_sequence(cell), "\x1b[0;1;33m");
  cell.apply(Style{}
                 .with_fg(Color::white)
                 .with_bg(Color::dark_gray)
                 .add(Modifier::italic));
  EXPECT_EQ(sgr_sequence(cell), "\x1b[0;1;3;97;100m");
}

TEST(FrameDiff, WritesOnlyChangedCells) {
  const Rect area{0, 0, 5, 2};
  Buffer before(area);
  Buffer after(area);
  EXPECT_EQ(render_changes(before, after), "");

  after.set_string(1, 0, "ab", fg(Color::red), 2);
  after.set_string(4, 1, "z", Style{}, 1);
  // One move for the run "ab" (the cursor advances by itself), another for z.
  EXPECT_EQ(render_changes(before, after),
            "\x1b[1;2H\x1b[0;31mab\x1b[2;5H\x1b[0mz\x1b[0m");
}

TEST(FrameDiff, WideGlyphCoversItsPlaceholderAndLastColumnForcesAMove) {
  const Rect area{0, 0, 4, 2};
  Buffer before(area);
  Buffer after(area);
  after.set_string(0, 0, "日x", Style{}, 4);
  after.set_string(3, 0, "e", Style{}, 1);
  after.set_string(0, 1, "f", Style{}, 1);
  EXPECT_EQ(render_changes(before, after),
            "\x1b[1;1H\x1b[0m日x"
            "e\x1b[2;1Hf\x1b[0m");
}

}  // namespace
}  // namespace orvane_tui
