#include "tui/layout.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace orvane_tui {
namespace {

std::vector<int> heights(int total) {
  const Constraint rows[] = {Constraint::length(4), Constraint::min(6),
                             Constraint::min(8), Constraint::length(1)};
  std::vector<int> out;
  int y = 0;
  for (const Rect& r :
       split(Rect{0, 0, 10, total}, Direction::vertical, rows)) {
    EXPECT_EQ(r.y, y);
    y += r.height;
    out.push_back(r.height);
  }
  EXPECT_LE(y, total);
  return out;
}

TEST(Layout, GivesSpareSpaceToTheLastMinimumAndServesLengthsFirstWhenShort) {
  struct Case {
    int total;
    std::vector<int> expected;
  };
  const Case cases[] = {
      {19, {4, 6, 8, 1}}, {30, {4, 6, 19, 1}}, {15, {4, 6, 4, 1}},
      {8, {4, 3, 0, 1}},  {3, {3, 0, 0, 0}},   {0, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total);
    EXPECT_EQ(heights(c.total), c.expected);
  }
}

TEST(Layout, HorizontalSplitKeepsTheRowAndStacksColumns) {
  const Constraint cols[] = {Constraint::length(3), Constraint::min(2)};
  const auto r = split(Rect{5, 7, 10, 2}, Direction::horizontal, cols);
  ASSERT_EQ(r.size(), 2U);
  EXPECT_EQ(r[0], (Rect{5, 7, 3, 2}));
  EXPECT_EQ(r[1], (Rect{8, 7, 7, 2}));
}

}  // namespace
}  // namespace orvane_tui
