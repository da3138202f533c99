#include "tui/terminal/frame_diff.hpp"

#include <cstdint>
#include <optional>

namespace orvane_tui {
namespace {

// The index of a colour among the 16 (0 = black … 15 = bright white);
// nullopt for the terminal's default.
std::optional<int> palette_index(Color c) {
  switch (c) {
    case Color::reset:
      return std::nullopt;
    case Color::black:
      return 0;
    case Color::red:
      return 1;
    case Color::green:
      return 2;
    case Color::yellow:
      return 3;
    case Color::blue:
      return 4;
    case Color::magenta:
      return 5;
    case Color::cyan:
      return 6;
    case Color::gray:
      return 7;
    case Color::dark_gray:
      return 8;
    case Color::light_red:
      return 9;
    case Color::light_green:
      return 10;
    case Color::light_yellow:
      return 11;
    case Color::light_blue:
      return 12;
    case Color::light_magenta:
      return 13;
    case Color::light_cyan:
      return 14;
    case Color::white:
      return 15;
  }
  return std::nullopt;
}

// SGR code for palette colour `index` with normal base `base` (30 or 40);
// bright colours use base + 60.
int colour_code(int index, int base) {
  return index < 8 ? base + index : base + 60 + (index - 8);
}

bool same_style(const Cell& a, const Cell& b) {
  return a.fg == b.fg && a.bg == b.bg &&
         a.underline_color == b.underline_color && a.modifiers == b.modifiers;
}

void append_move(std::string& out, int x, int y) {
  out += "\x1b[";
  out += std::to_string(y + 1);
  out += ';';
  out += std::to_string(x + 1);
  out += 'H';
}

}  // namespace

std::string sgr_sequence(const Cell& cell) {
  std::string s = "\x1b[0";
  if (contains(cell.modifiers, Modifier::bold)) {
    s += ";1";
  }
  if (contains(cell.modifiers, Modifier::dim)) {
    s += ";2";
  }
  if (contains(cell.modifiers, Modifier::italic)) {
    s += ";3";
  }
  if (const auto i = palette_index(cell.fg)) {
    s += ';' + std::to_string(colour_code(*i, 30));
  }
  if (const auto i = palette_index(cell.bg)) {
    s += ';' + std::to_string(colour_code(*i, 40));
  }
  if (const auto i = palette_index(cell.underline_color)) {
    s += ";58;5;" + std::to_string(*i);
  }
  s += 'm';
  return s;
}

std::string render_changes(const Buffer& previous, const Buffer& next) {
  std::string out;
  const Rect area = next.area();
  int cursor_x = -1;  // -1: position unknown, move before writing
  int cursor_y = -1;
  const Cell* style = nullptr;  // style last selected on the terminal
  for (int y = area.top(); y < area.bottom(); ++y) {
    for (int x = area.left(); x < area.right(); ++x) {
      const Cell& cell = next.at(x, y);
      if (cell.is_placeholder() ||
          (previous.contains(x, y) && previous.at(x, y) == cell)) {
        continue;
      }
      if (x != cursor_x || y != cursor_y) {
        append_move(out, x, y);
      }
      if (style == nullptr || !same_style(*style, cell)) {
        out += sgr_sequence(cell);
        style = &cell;
      }
      out += cell.symbol;
      const bool wide =
          x + 1 < area.right() && next.at(x + 1, y).is_placeholder();
      cursor_x = x + (wide ? 2 : 1);
      cursor_y = y;
      if (cursor_x >= area.right()) {
        // At the last column the terminal holds the cursor there with a
        // pending wrap; position explicitly next time.
        cursor_x = -1;
      }
    }
  }
  if (style != nullptr) {
    out += "\x1b[0m";
  }
  return out;
}

}  // namespace orvane_tui
