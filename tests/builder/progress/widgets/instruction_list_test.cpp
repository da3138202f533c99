/*
 * Tests InstructionList, the widget that draws one row per instruction: a status icon in column 0,
 * a space, then the text from column 2, with a window that keeps the current instruction in view.
 * The render helper draws the list over a whole buffer of the given size, so each test reads back
 * rows and cells. The checks cover how the window is chosen, the icon and colours for each status,
 * cuts that do not split UTF-8 characters, and where the cached marker goes.
 */
#include "builder/progress/widgets/instruction_list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane_builder::progress {
namespace {

using orvane_tui::Buffer;
using orvane_tui::Color;
using orvane_tui::Modifier;
using orvane_tui::Rect;

Buffer render(const std::vector<InstructionState>& list, std::size_t current,
              int width, int height) {
  Buffer buf(Rect{0, 0, width, height});
  InstructionList{list, current}.render(buf.area(), buf);
  return buf;
}

TEST(InstructionList, WindowKeepsTheCurrentInstructionInView) {
  std::vector<InstructionState> list;
  for (int i = 0; i < 30; ++i) {
    list.push_back({"RUN step " + std::to_string(i), Pending{}});
  }
  struct Case {
    std::size_t current;
    int first;
  };
  // With 30 rows and height 10 the first shown row fits clamp(current - 5, 0, 30 - 10): 20 gives
  // 15, 28 gives 20 (the last full window), and 3 gives 0.
  for (const Case c : {Case{20, 15}, Case{28, 20}, Case{3, 0}}) {
    SCOPED_TRACE(c.current);
    const Buffer buf = render(list, c.current, 30, 10);
    for (int row = 0; row < 10; ++row) {
      const std::string expected =
          "○ RUN step " + std::to_string(c.first + row) + " ";
      EXPECT_TRUE(buf.row_text(row).starts_with(expected)) << buf.row_text(row);
    }
  }
  // A short list is shown from the top whatever the current one.
  const std::vector<InstructionState> few = {{"A", Pending{}},
                                             {"B", Pending{}}};
  // Two items in five rows start at row 0, and rows 2 to 4 stay blank.
  const Buffer buf = render(few, 1, 10, 5);
  EXPECT_EQ(buf.row_text(0), "○ A       ");
  EXPECT_EQ(buf.row_text(1), "○ B       ");
}

TEST(InstructionList, IconsAndColoursFollowTheStatus) {
  const std::vector<InstructionState> list = {
      {"pending", Pending{}},
      {"running", Running{}},
      {"done", Complete{false}},
      {"broken", Failed{}},
  };
  const Buffer buf = render(list, 1, 20, 4);
  struct Row {
    std::string icon;
    Color icon_fg;
    Color text_fg;
    Modifier modifiers;
  };
  // Bold goes to both icon and text for the running row only; a done row has a green icon and
  // white text.
  const Row rows[] = {
      {"○", Color::dark_gray, Color::dark_gray, Modifier::none},
      {"▶", Color::yellow, Color::yellow, Modifier::bold},
      {"✓", Color::green, Color::white, Modifier::none},
      {"✗", Color::red, Color::red, Modifier::none},
  };
  for (int y = 0; y < 4; ++y) {
    SCOPED_TRACE(y);
    const Row& r = rows[y];
    EXPECT_EQ(buf.at(0, y).symbol, r.icon);
    EXPECT_EQ(buf.at(0, y).fg, r.icon_fg);
    EXPECT_EQ(buf.at(0, y).modifiers, r.modifiers);
    EXPECT_EQ(buf.at(1, y).symbol, " ");
    EXPECT_EQ(buf.at(2, y).fg, r.text_fg);
    EXPECT_EQ(buf.at(2, y).modifiers, r.modifiers);
  }
}

TEST(InstructionList, CutsLongTextsOnCharacterBoundaries) {
  // Width 12: room for 10 bytes of text.
  const std::vector<InstructionState> list = {
      {"0123456789", Pending{}},         // exactly 10: whole
      {"0123456789A", Pending{}},        // 11: 7 bytes and "..."
      {"012345\xC3\xA9xyz", Pending{}},  // é at bytes 6-7: cut moves to 6
  };
  const Buffer buf = render(list, 0, 12, 3);
  EXPECT_EQ(buf.row_text(0), "○ 0123456789");
  EXPECT_EQ(buf.row_text(1), "○ 0123456...");
  // A seven-byte cut would split é, so the cut moves back to byte 6; "..." follows, and the last
  // column stays blank.
  EXPECT_EQ(buf.row_text(2), "○ 012345... ");
}

TEST(InstructionList, CachedMarkerFollowsTheTextWithinTheRow) {
  const auto dim_cyan = [](const orvane_tui::Cell& c) {
    return c.fg == Color::cyan && c.modifiers == Modifier::dim;
  };
  {
    // The marker is " [cached]", nine columns counting its leading space, all dim cyan; column 7
    // is that space.
    const Buffer buf = render({{"RUN a", Complete{true}}}, 0, 20, 1);
    EXPECT_EQ(buf.row_text(0), "✓ RUN a [cached]    ");
    EXPECT_TRUE(dim_cyan(buf.at(7, 0)));
  }
  {
    // The text fills the row: the marker takes the last 9 columns.
    const Buffer buf =
        render({{"RUN a long command", Complete{true}}}, 0, 20, 1);
    // The text is cut to nine columns with no "..." so the marker fits in columns 11 to 19.
    EXPECT_EQ(buf.row_text(0), "✓ RUN a lon [cached]");
  }
  {
    // Fewer than 9 columns: no marker.
    const Buffer buf = render({{"RUN", Complete{true}}}, 0, 8, 1);
    // Width 8 leaves six text columns, fewer than nine, so only the text is drawn.
    EXPECT_EQ(buf.row_text(0), "✓ RUN   ");
  }
  {
    const Buffer buf = render({{"RUN a", Complete{false}}}, 0, 20, 1);
    // An uncached completion has no marker.
    EXPECT_EQ(buf.row_text(0), "✓ RUN a             ");
  }
}

}  // namespace
}  // namespace orvane_builder::progress
