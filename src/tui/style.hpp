#pragma once

// Colours, text modifiers and the style patch applied to cells.

#include <cstdint>
#include <optional>

namespace orvane_tui {

// The 16 standard terminal colours, plus `reset` for the terminal's default.
enum class Color : std::uint8_t {
  reset,
  black,
  red,
  green,
  yellow,
  blue,
  magenta,
  cyan,
  gray,  // the normal-intensity "white" (SGR 37)
  dark_gray,
  light_red,
  light_green,
  light_yellow,
  light_blue,
  light_magenta,
  light_cyan,
  white,  // bright white (SGR 97)
};

// A set of text modifiers, combined with `|`.
enum class Modifier : std::uint8_t {
  none = 0,
  bold = 1U << 0U,
  dim = 1U << 1U,
  italic = 1U << 2U,
};

constexpr Modifier operator|(Modifier a, Modifier b) {
  return static_cast<Modifier>(static_cast<std::uint8_t>(a) |
                               static_cast<std::uint8_t>(b));
}
constexpr Modifier operator&(Modifier a, Modifier b) {
  return static_cast<Modifier>(static_cast<std::uint8_t>(a) &
                               static_cast<std::uint8_t>(b));
}
constexpr Modifier operator~(Modifier a) {
  return static_cast<Modifier>(~static_cast<std::uint8_t>(a) & 0x07U);
}
constexpr bool contains(Modifier set, Modifier m) { return (set & m) == m; }

// A patch: colours that are set replace a cell's colours, unset ones leave
// them; modifiers in `add_modifier` are switched on, those in `sub_modifier`
// off.
struct Style {
  std::optional<Color> fg;
  std::optional<Color> bg;
  std::optional<Color> underline_color;
  Modifier add_modifier = Modifier::none;
  Modifier sub_modifier = Modifier::none;

  constexpr Style with_fg(Color c) const {
    Style s = *this;
    s.fg = c;
    return s;
  }
  constexpr Style with_bg(Color c) const {
    Style s = *this;
    s.bg = c;
    return s;
  }
  constexpr Style add(Modifier m) const {
    Style s = *this;
    s.add_modifier = s.add_modifier | m;
    s.sub_modifier = s.sub_modifier & ~m;
    return s;
  }
  constexpr Style remove(Modifier m) const {
    Style s = *this;
    s.sub_modifier = s.sub_modifier | m;
    s.add_modifier = s.add_modifier & ~m;
    return s;
  }

  bool operator==(const Style&) const = default;
};

// Shorthand for a style with only a foreground colour.
constexpr Style fg(Color c) { return Style{}.with_fg(c); }

}  // namespace orvane_tui
