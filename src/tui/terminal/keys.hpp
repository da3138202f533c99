#pragma once

// Key presses read from the terminal.

#include <cstdint>

namespace orvane_tui {

enum class KeyCode {
  character,  // see KeyEvent::ch
  enter,
  tab,
  backspace,
  escape,
  up,
  down,
  left,
  right,
  home,
  end,
  page_up,
  page_down,
  insert,
  del,
  function,  // F1..F4 and other function keys
  unknown,   // a sequence we do not know
};

enum class KeyModifier : std::uint8_t {
  none = 0,
  shift = 1U << 0U,
  alt = 1U << 1U,
  ctrl = 1U << 2U,
};

constexpr KeyModifier operator|(KeyModifier a, KeyModifier b) {
  return static_cast<KeyModifier>(static_cast<std::uint8_t>(a) |
                                  static_cast<std::uint8_t>(b));
}

struct KeyEvent {
  KeyCode code = KeyCode::unknown;
  char32_t ch = 0;  // the character for KeyCode::character, lower case for
                    // control keys (Ctrl-C is 'c' with ctrl)
  KeyModifier modifiers = KeyModifier::none;

  static constexpr KeyEvent key(KeyCode code,
                                KeyModifier m = KeyModifier::none) {
    return KeyEvent{code, 0, m};
  }
  static constexpr KeyEvent character(char32_t ch,
                                      KeyModifier m = KeyModifier::none) {
    return KeyEvent{KeyCode::character, ch, m};
  }
  bool operator==(const KeyEvent&) const = default;
};

}  // namespace orvane_tui
