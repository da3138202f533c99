#include "tui/widgets/scrollable_pane.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane_tui {
namespace {

struct Fixture {
  std::vector<std::string> texts;
  std::vector<PaneLine> lines;

  explicit Fixture(int count) {
    for (int i = 0; i < count; ++i) {
      texts.push_back("line " + std::to_string(i));
    }
    for (int i = 0; i < count; ++i) {
      lines.push_back(PaneLine{texts[static_cast<std::size_t>(i)], i % 2 == 1});
    }
  }
};

// A pane whose inner area is `width` x `height`.
Buffer render(const std::vector<PaneLine>& lines, std::size_t scroll, int width,
              int height) {
  Buffer buf(Rect{0, 0, width + 2, height + 2});
  ScrollablePane{"Output", PaneLines::of(lines), scroll, fg(Color::dark_gray),
                 "Waiting for output..."}
      .render(buf.area(), buf);
  return buf;
}

TEST(ScrollablePane, ClampsTheWindowAndShowsThePositionIndicator) {
  const Fixture f(25);
  struct Case {
    std::size_t scroll;
    int first;
    std::string indicator;
  };
  const Case cases[] = {{100, 15, " 100% "}, {0, 0, " 40% "}, {7, 7, " 68% "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scroll);
    const Buffer buf = render(f.lines, c.scroll, 20, 10);
    EXPECT_EQ(buf.row_text(0), "┌ Output ────────────┐");
    for (int row = 0; row < 9; ++row) {
      const std::string text = "line " + std::to_string(c.first + row);
      EXPECT_EQ(buf.row_text(1 + row).substr(3, text.size()), text);
    }
    // Bottom row: the indicator ends one column before the inner edge.
    const std::string bottom = buf.row_text(10);
    const std::size_t at = bottom.find(c.indicator);
    ASSERT_NE(at, std::string::npos) << bottom;
    EXPECT_EQ(bottom.substr(at + c.indicator.size()), " │");
    const int x = 20 - static_cast<int>(c.indicator.size());
    EXPECT_EQ(buf.at(x, 10).fg, Color::black);
    EXPECT_EQ(buf.at(x, 10).bg, Color::dark_gray);
  }
}

TEST(ScrollablePane, ColoursWarningLinesAndOmitsTheIndicatorWhenAllFit) {
  const Fixture f(5);
  const Buffer buf = render(f.lines, 3, 20, 10);
  EXPECT_EQ(buf.row_text(1), "│line 0              │");
  EXPECT_EQ(buf.at(1, 1).fg, Color::white);
  EXPECT_EQ(buf.at(1, 2).fg, Color::yellow);
  EXPECT_EQ(buf.row_text(10), "│                    │");
}

TEST(ScrollablePane, CutsLongLinesOnCharacterBoundaries) {
  const std::string long_line = "abcdefghijklmnopqrstuvwxy";  // 25
  const std::string accented =
      "abcdefghijklmnop\xC3\xA9xyz";  // é at bytes 16-17
  const std::vector<PaneLine> lines = {{long_line}, {"abcdefghij"}, {accented}};
  const Buffer wide = render(lines, 0, 20, 3);
  EXPECT_EQ(wide.row_text(1), "│abcdefghijklmnopq...│");
  const Buffer narrow = render(lines, 0, 3, 3);
  EXPECT_EQ(narrow.row_text(1), "│abc│");
  EXPECT_EQ(narrow.row_text(2), "│abc│");
  // 17 bytes would end inside é: the cut moves back to byte 16.
  EXPECT_EQ(wide.row_text(3), "│abcdefghijklmnop... │");
}

TEST(ScrollablePane, ShowsThePlaceholderInDarkGrayItalics) {
  const Buffer buf = render({}, 0, 22, 2);
  EXPECT_EQ(buf.row_text(1), "│Waiting for output... │");
  EXPECT_EQ(buf.at(1, 1).fg, Color::dark_gray);
  EXPECT_EQ(buf.at(1, 1).modifiers, Modifier::italic);
}

}  // namespace
}  // namespace orvane_tui
