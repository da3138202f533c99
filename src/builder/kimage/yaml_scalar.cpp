/*
 * Classifies and reads plain YAML scalars: sign and prefix checks for integers, a scan of digits,
 * point and exponent for decimals, the .inf and .nan spellings, and a null finder that looks past
 * anchors and tags in the raw source. The character predicates are passed to all_of, which rejects
 * empty text. int_value reads the same sign and prefixes as is_int_literal and reports overflow
 * instead of wrapping.
 */
#include "builder/kimage/yaml_scalar.hpp"

#include <algorithm>
#include <cstdint>

namespace orvane_builder::kimage {
namespace {

// Empty text fails, so "0x", a lone "+" or "" never count as digits.
bool all_of(std::string_view s, bool (*pred)(char)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) {
  return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_bin(char c) { return c == '0' || c == '1'; }

std::string_view strip_sign(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    s.remove_prefix(1);
  }
  return s;
}

}  // namespace

bool is_bool_literal(std::string_view s) {
  return s == "true" || s == "True" || s == "TRUE" || s == "false" ||
         s == "False" || s == "FALSE";
}

bool is_int_literal(std::string_view s) {
  // The sign is dropped before the prefix test, so "-0x1F" and "+0b10" pass; prefixes are
  // lowercase only, so "0X1F" fails.
  s = strip_sign(s);
  if (s.starts_with("0x")) {
    return all_of(s.substr(2), is_hex);
  }
  if (s.starts_with("0o")) {
    return all_of(s.substr(2), is_oct);
  }
  if (s.starts_with("0b")) {
    return all_of(s.substr(2), is_bin);
  }
  return all_of(s, is_dec);
}

bool is_float_literal(std::string_view s) {
  const std::string_view body = strip_sign(s);
  // Infinity may carry a sign, such as "-.inf", because it is tested on the unsigned body.
  for (const std::string_view special : {".inf", ".Inf", ".INF"}) {
    if (body == special) {
      return true;
    }
  }
  // NaN is compared against the full text, so "+.nan" falls through to the digit scan, which finds
  // no digits and fails.
  for (const std::string_view nan : {".nan", ".NaN", ".NAN"}) {
    if (s == nan) {
      return true;
    }
  }
  // digits counts both sides of the point, so "1.", ".5" and even a plain "12" pass, while "."
  // alone and "e5" fail.
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < body.size() && is_dec(body[i])) {
    ++i;
    ++digits;
  }
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_dec(body[i])) {
      ++i;
      ++digits;
    }
  }
  if (digits == 0) {
    return false;
  }
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) {
      ++i;
    }
    // An exponent needs at least one digit after its optional sign: "1e" and "1e+" fail, "2.5E-3"
    // passes.
    if (i == body.size() || !all_of(body.substr(i), is_dec)) {
      return false;
    }
    return true;
  }
  return i == body.size();
}

IntValue int_value(std::string_view s) {
  IntValue out;
  // The sign is kept apart from the magnitude, so "-0" gives negative set with magnitude 0.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    out.negative = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  if (s.starts_with("0x")) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.starts_with("0o")) {
    base = 8;
    s.remove_prefix(2);
  } else if (s.starts_with("0b")) {
    base = 2;
    s.remove_prefix(2);
  }
  std::uint64_t value = 0;
  for (const char c : s) {
    // Letters are folded to lowercase by | 0x20, so 'F' and 'f' both give 15.
    const unsigned digit = is_dec(c)
                               ? static_cast<unsigned>(c - '0')
                               : static_cast<unsigned>((c | 0x20) - 'a' + 10);
    // value * base + digit fits exactly when value <= (UINT64_MAX - digit) / base; otherwise the
    // magnitude stays nullopt, as for "0x1" followed by sixteen zeros.
    if (value > (UINT64_MAX - digit) / base) {
      return out;
    }
    value = value * base + digit;
  }
  out.magnitude = value;
  return out;
}

std::optional<std::string_view> null_literal_at(std::string_view source,
                                                int pos, bool is_key) {
  // A position outside the source gives no literal rather than reading past its end.
  if (pos < 0 || static_cast<std::size_t>(pos) >= source.size()) {
    return std::nullopt;
  }
  std::string_view rest = source.substr(static_cast<std::size_t>(pos));
  // Each anchor or tag runs to the next blank or line end and is skipped with the blanks after it,
  // so "&a !!null ~" reaches "~".
  while (!rest.empty() && (rest[0] == '&' || rest[0] == '!')) {
    std::size_t n = 0;
    while (n < rest.size() && !is_yaml_blank(rest[n]) && rest[n] != '\n' &&
           rest[n] != '\r') {
      ++n;
    }
    rest.remove_prefix(n);
    while (!rest.empty() && is_yaml_blank(rest[0])) {
      rest.remove_prefix(1);
    }
  }
  for (const std::string_view literal : {"~", "null", "Null", "NULL"}) {
    if (!rest.starts_with(literal)) {
      continue;
    }
    std::string_view after = rest.substr(literal.size());
    // The literal must end the text or be followed by a blank, line break, flow delimiter, comment
    // sign or colon; "nullable" and "~x" do not match.
    if (!after.empty() && std::string_view(" \t\r\n,]}#:").find(after[0]) ==
                              std::string_view::npos) {
      continue;
    }
    while (!after.empty() && is_yaml_blank(after[0])) {
      after.remove_prefix(1);
    }
    // Outside a key, "null:" followed by a blank or the end starts a mapping keyed by that word,
    // so "null: 1" gives nullopt, while "null:x" still counts as the literal.
    if (!is_key && after.starts_with(':') &&
        (after.size() == 1 || std::string_view(" \t\r\n").find(after[1]) !=
                                  std::string_view::npos)) {
      return std::nullopt;
    }
    return literal;
  }
  return std::nullopt;
}

}  // namespace orvane_builder::kimage
