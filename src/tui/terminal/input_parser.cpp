/*
 * Buffers incoming bytes in pending_ and turns them into KeyEvents queued in ready_ for next().
 * feed() calls parse_one without final until the front bytes are incomplete; timed_out() calls it
 * with final, which reads what is left as it stands. parse_one handles CSI sequences, ESC O
 * sequences, ESC before another key as Alt, control bytes and UTF-8 characters, erasing the bytes
 * each event used.
 */
#include "tui/terminal/input_parser.hpp"

#include <cstddef>
#include <vector>

#include "tui/unicode.hpp"

namespace orvane_tui {
namespace {

constexpr char kEsc = 0x1B;
// A control sequence longer than this is garbage, not a key; dropping it
// keeps the pending bytes bounded.
constexpr std::size_t kMaxSequence = 64;

bool in_range(char c, int lo, int hi) {
  const auto u = static_cast<unsigned char>(c);
  return u >= lo && u <= hi;
}

// Numeric parameters of a CSI sequence such as "1;5"; empty ones are 0.
std::vector<int> parse_params(std::string_view text) {
  // Starts with one parameter so params[0] exists even when there are none; "1;5" gives {1, 5}.
  std::vector<int> params(1, 0);
  for (const char c : text) {
    if (c == ';') {
      params.push_back(0);
    } else if (c >= '0' && c <= '9' && params.back() < 100000) {
      params.back() = params.back() * 10 + (c - '0');
    }
  }
  return params;
}

// xterm encodes modifiers as 1 + (shift | alt << 1 | ctrl << 2).
KeyModifier decode_modifiers(int value) {
  KeyModifier m = KeyModifier::none;
  // Values 0 and 1 mean no modifier; 5 gives bits 4, Ctrl, and 6 gives bits 5, Shift and Ctrl.
  if (value < 2) {
    return m;
  }
  const int bits = value - 1;
  if ((bits & 1) != 0) {
    m = m | KeyModifier::shift;
  }
  if ((bits & 2) != 0) {
    m = m | KeyModifier::alt;
  }
  if ((bits & 4) != 0) {
    m = m | KeyModifier::ctrl;
  }
  return m;
}

KeyCode letter_key(char final) {
  switch (final) {
    case 'A':
      return KeyCode::up;
    case 'B':
      return KeyCode::down;
    case 'C':
      return KeyCode::right;
    case 'D':
      return KeyCode::left;
    case 'H':
      return KeyCode::home;
    case 'F':
      return KeyCode::end;
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
      return KeyCode::function;
    default:
      return KeyCode::unknown;
  }
}

KeyCode tilde_key(int code) {
  switch (code) {
    case 1:
    case 7:
      return KeyCode::home;
    case 2:
      return KeyCode::insert;
    case 3:
      return KeyCode::del;
    case 4:
    case 8:
      return KeyCode::end;
    case 5:
      return KeyCode::page_up;
    case 6:
      return KeyCode::page_down;
    default:
      return code >= 11 && code <= 34 ? KeyCode::function : KeyCode::unknown;
  }
}

KeyEvent control_key(unsigned char b) {
  switch (b) {
    case '\r':
    case '\n':
      return KeyEvent::key(KeyCode::enter);
    case '\t':
      return KeyEvent::key(KeyCode::tab);
    case 0x08:
    case 0x7F:
      return KeyEvent::key(KeyCode::backspace);
    case 0x00:
      return KeyEvent::character(' ', KeyModifier::ctrl);
    default:
      break;
  }
  // Bytes 1 to 26 are Ctrl with a letter: 0x03 gives 'a' + 2 = 'c', Ctrl-C; tab, CR, LF and 0x08
  // were taken above.
  if (b >= 0x01 && b <= 0x1A) {
    return KeyEvent::character(static_cast<char32_t>('a' + b - 1),
                               KeyModifier::ctrl);
  }
  // Only 0x1C to 0x1F reach here, giving '4' to '7' with Ctrl; ESC is handled before control_key
  // is called.
  return KeyEvent::character(static_cast<char32_t>('4' + b - 0x1C),
                             KeyModifier::ctrl);
}

// Bytes a UTF-8 sequence with this lead byte should have (1 if invalid).
std::size_t utf8_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) {
    return 2;
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    return 4;
  }
  return 1;
}

}  // namespace

void InputParser::feed(std::string_view bytes) {
  pending_.append(bytes);
  // Stops when parse_one reports an incomplete sequence, leaving those bytes for the next feed or
  // timed_out.
  while (!pending_.empty() && parse_one(false)) {
  }
}

void InputParser::timed_out() {
  while (!pending_.empty()) {
    parse_one(true);
  }
}

std::optional<KeyEvent> InputParser::next() {
  if (ready_.empty()) {
    return std::nullopt;
  }
  const KeyEvent event = ready_.front();
  ready_.pop_front();
  return event;
}

bool InputParser::parse_one(bool final) {
  const auto b0 = static_cast<unsigned char>(pending_[0]);
  const std::size_t size = pending_.size();

  if (b0 == kEsc) {
    // A lone ESC may begin a sequence still arriving, so without final it waits.
    if (size == 1) {
      if (!final) {
        return false;
      }
      ready_.push_back(KeyEvent::key(KeyCode::escape));
      pending_.erase(0, 1);
      return true;
    }
    const char b1 = pending_[1];
    if (b1 == '[') {
      std::size_t i = 2;
      while (i < size && in_range(pending_[i], 0x30, 0x3F)) {
        ++i;
      }
      while (i < size && in_range(pending_[i], 0x20, 0x2F)) {
        ++i;
      }
      if (i >= size) {
        // An unterminated sequence longer than kMaxSequence bytes is dropped whole as one unknown
        // key, even without final.
        if (i > kMaxSequence) {
          ready_.push_back(KeyEvent::key(KeyCode::unknown));
          pending_.clear();
          return true;
        }
        if (!final) {
          return false;
        }
        // Cut short: the ESC was a key of its own.
        ready_.push_back(KeyEvent::key(KeyCode::escape));
        pending_.erase(0, 1);
        return true;
      }
      const char f = pending_[i];
      // A byte outside 0x40 to 0x7E cannot end the sequence: the bytes before it become one
      // unknown key and that byte is parsed next.
      if (!in_range(f, 0x40, 0x7E)) {
        ready_.push_back(KeyEvent::key(KeyCode::unknown));
        pending_.erase(0, i);
        return true;
      }
      // The parameters lie between "ESC [" and the final byte: ESC [ 1 ; 5 A gives {1, 5}, Up with
      // Ctrl.
      const std::vector<int> params =
          parse_params(std::string_view(pending_).substr(2, i - 2));
      KeyEvent event;
      if (f == '~') {
        event = KeyEvent::key(tilde_key(params[0]));
      } else if (f == 'Z') {
        event = KeyEvent::key(KeyCode::tab, KeyModifier::shift);
      } else {
        event = KeyEvent::key(letter_key(f));
      }
      if (params.size() > 1) {
        event.modifiers = event.modifiers | decode_modifiers(params[1]);
      }
      ready_.push_back(event);
      pending_.erase(0, i + 1);
      return true;
    }
    if (b1 == 'O') {
      if (size == 2) {
        if (!final) {
          return false;
        }
        ready_.push_back(KeyEvent::key(KeyCode::escape));
        pending_.erase(0, 1);
        return true;
      }
      ready_.push_back(KeyEvent::key(letter_key(pending_[2])));
      pending_.erase(0, 3);
      return true;
    }
    if (b1 == kEsc) {
      ready_.push_back(KeyEvent::key(KeyCode::escape));
      pending_.erase(0, 1);
      return true;
    }
    // ESC before a key: that key with Alt.
    pending_.erase(0, 1);
    const std::size_t before = ready_.size();
    // If the key after the ESC is incomplete, the ESC is put back so the whole run is retried with
    // more bytes.
    if (!parse_one(final)) {
      pending_.insert(0, 1, kEsc);
      return false;
    }
    // The first event the inner parse queued gets Alt: ESC x becomes 'x' with Alt.
    if (ready_.size() > before) {
      ready_[before].modifiers = ready_[before].modifiers | KeyModifier::alt;
    }
    return true;
  }

  if (b0 < 0x20 || b0 == 0x7F) {
    ready_.push_back(control_key(b0));
    pending_.erase(0, 1);
    return true;
  }

  // An incomplete UTF-8 character waits for its remaining bytes; with final it is decoded as it
  // stands.
  if (size < utf8_length(b0) && !final) {
    return false;
  }
  char32_t cp = 0;
  const std::size_t len = decode_utf8(pending_, 0, cp);
  ready_.push_back(KeyEvent::character(cp));
  pending_.erase(0, len);
  return true;
}

}  // namespace orvane_tui
