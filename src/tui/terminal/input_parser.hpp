#pragma once

// Turns the bytes a terminal sends into key presses. Pure: fed bytes, asked
// for events, and told when no more bytes came in time.

#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "tui/terminal/keys.hpp"

namespace orvane_tui {

class InputParser {
 public:
  // Adds bytes read from the terminal.
  void feed(std::string_view bytes);

  // The next complete key, if any. An incomplete sequence at the end (such
  // as a lone ESC, which may start an arrow key) waits for more bytes or
  // for timed_out().
  std::optional<KeyEvent> next();

  // Whether bytes of an incomplete sequence are waiting.
  bool has_pending() const { return !pending_.empty(); }

  // No further bytes arrived: what is pending is read as it stands, so a
  // lone ESC becomes the Esc key.
  void timed_out();

 private:
  // Parses one key from the front of `pending_`. Returns false when the
  // bytes there are incomplete (and `final` is false).
  bool parse_one(bool final);

  std::string pending_;
  std::deque<KeyEvent> ready_;
};

}  // namespace orvane_tui
