/*
 * Draws one stage's instructions as rows inside a rectangle of the terminal buffer. first_shown
 * picks the first visible index so the current instruction stays near the middle. render then
 * draws each visible row from look_of's icon and styles, cutting long texts and adding the cached
 * marker after completed, reused steps.
 */
#include "builder/progress/widgets/instruction_list.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "tui/unicode.hpp"

namespace orvane_builder::progress {
namespace {

using orvane_tui::Color;
using orvane_tui::Modifier;
using orvane_tui::Style;

// The icon of one status and the styles of its icon and its text.
struct Look {
  std::string_view icon;
  Style icon_style;
  Style text_style;
};

// Merges the lambdas below into one visitor for std::visit.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// Each of the four status alternatives gets its own icon. Running rows are bold yellow throughout
// and failed rows red throughout; completed rows have a green icon and white text.
Look look_of(const InstructionStatus& status) {
  return std::visit(Overloaded{
                        [](const Pending&) {
                          return Look{"○", orvane_tui::fg(Color::dark_gray),
                                      orvane_tui::fg(Color::dark_gray)};
                        },
                        [](const Running&) {
                          const Style s =
                              orvane_tui::fg(Color::yellow).add(Modifier::bold);
                          return Look{"▶", s, s};
                        },
                        [](const Complete&) {
                          return Look{"✓", orvane_tui::fg(Color::green),
                                      orvane_tui::fg(Color::white)};
                        },
                        [](const Failed&) {
                          return Look{"✗", orvane_tui::fg(Color::red),
                                      orvane_tui::fg(Color::red)};
                        },
                    },
                    status);
}

constexpr std::string_view kCachedMarker = " [cached]";
// The marker's length in columns, used both as its write limit and to keep it clear of the right
// edge.
constexpr int kCachedWidth = 9;

}  // namespace

// Example with count 10 and height 4 (half 2): current 1 gives 0; current 8 gives 6, since 8 + 2
// >= 10; current 5 gives 3. A current at or past count also lands on count - height.
std::size_t first_shown(std::size_t count, std::size_t current,
                        std::size_t height) {
  if (count <= height) {
    return 0;
  }
  const std::size_t half = height / 2;
  if (current < half) {
    return 0;
  }
  if (current + half >= count) {
    return count - height;
  }
  return current - half;
}

void InstructionList::render(orvane_tui::Rect area,
                             orvane_tui::Buffer& buf) const {
  // Empty or negative areas draw nothing, which also keeps the size_t casts below from wrapping.
  if (area.height <= 0 || area.width <= 0) {
    return;
  }
  const auto height = static_cast<std::size_t>(area.height);
  const std::size_t first = first_shown(instructions.size(), current, height);
  const std::size_t end = std::min(instructions.size(), first + height);
  // Bytes left for the text after the icon and the blank; 0 for widths under 2.
  const std::size_t room =
      area.width < 2 ? 0 : static_cast<std::size_t>(area.width - 2);

  for (std::size_t i = first; i < end; ++i) {
    const InstructionState& instruction = instructions[i];
    const Look look = look_of(instruction.status);
    const int y = area.y + static_cast<int>(i - first);
    buf.set_string(area.x, y, look.icon, look.icon_style, 1);
    // Column 1 gets a blank in the default style.
    buf.set_string(area.x + 1, y, " ", Style{}, area.width - 1);

    std::string_view text = instruction.text;
    std::string cut;
    if (text.size() > room) {
      // Example: width 12 gives room 10, so a 14-byte text keeps at most 7 bytes (fewer when that
      // would split a character) and then "...", 10 bytes in all. With room under 3 only the dots
      // remain.
      const std::size_t keep = room < 3 ? 0 : room - 3;
      cut = std::string(
          text.substr(0, orvane_tui::floor_char_boundary(text, keep)));
      cut += "...";
      text = cut;
    }
    const int text_end =
        buf.set_string(area.x + 2, y, text, look.text_style, area.width - 2);

    // Only completed instructions marked cached get the marker.
    const auto* complete = std::get_if<Complete>(&instruction.status);
    if (complete != nullptr && complete->cached) {
      // Example with right() at 20: a text ending at column 15 puts the marker at 11, while one
      // ending at 8 puts it at 8.
      const int x = std::min(text_end, area.right() - kCachedWidth);
      // Areas narrower than the marker leave it out.
      if (x >= area.x) {
        buf.set_string(x, y, kCachedMarker,
                       orvane_tui::fg(Color::cyan).add(Modifier::dim),
                       kCachedWidth);
      }
    }
  }
}

}  // namespace orvane_builder::progress
