/*
 * Parses a duration text into nanoseconds in one pass. Each part is a run of digits with an
 * optional fraction, followed by a unit looked up in kUnits, and the parts are summed with
 * overflow checks against the int64 maximum. The dockerfile syntax accepts a leading sign and a
 * bare "0". The kimagefile syntax instead skips blanks before and after each part. Every failure
 * returns a message rather than a partial value.
 */
#include "builder/duration.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <utility>

namespace orvane_builder {
namespace {

// Lookup is an exact match on the greedy run of unit bytes, so "1ms" finds ms, while "1mss" or
// "1S" is reported as unknown.
constexpr std::array<std::pair<std::string_view, std::uint64_t>, 8> kUnits = {{
    {"ns", 1},
    {"us", 1'000},
    {"\u00B5s", 1'000},  // micro sign
    {"\u03BCs", 1'000},  // Greek small letter mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
}};
constexpr std::string_view kUnitList = "ns, us, \u00B5s, ms, s, m, h";
constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
// Fraction digits kept: enough for a nanosecond of an hour, and the product
// with the unit still fits in 128 bits.
constexpr std::uint64_t kMaxScale = 1'000'000'000'000'000'000;

// 128 bits hold a unit (up to an hour in ns) times 18 fraction digits.
__extension__ typedef unsigned __int128 Wide;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }
// Letters of a unit: ASCII letters and the bytes of µ and μ.
bool is_unit_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (static_cast<unsigned char>(c) & 0x80);
}

}  // namespace

std::expected<std::chrono::nanoseconds, std::string> parse_duration(
    std::string_view text, DurationSyntax syntax) {
  const bool blanks = syntax == DurationSyntax::kimagefile;
  std::size_t i = 0;
  bool negative = false;
  if (blanks) {
    while (i < text.size() && is_blank(text[i])) {
      ++i;
    }
  } else if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    ++i;
  }
  if (i == text.size()) {
    return std::unexpected("value is empty");
  }
  // Only here may a number lack a unit; in kimagefile syntax "0" fails because it has no unit.
  if (!blanks && text.substr(i) == "0") {
    return std::chrono::nanoseconds(0);
  }
  std::uint64_t total = 0;
  const std::string too_large = "duration is too large";
  while (i < text.size()) {
    const std::size_t start = i;
    std::uint64_t whole = 0;
    std::size_t digits = 0;
    while (i < text.size() && is_digit(text[i])) {
      ++digits;
      const auto digit = static_cast<std::uint64_t>(text[i] - '0');
      // Rejects whole*10+digit > kMax before computing it, so whole never wraps.
      if (whole > (kMax - digit) / 10) {
        return std::unexpected(too_large);
      }
      whole = whole * 10 + digit;
      ++i;
    }
    std::uint64_t fraction = 0;
    std::uint64_t scale = 1;
    if (i < text.size() && text[i] == '.') {
      ++i;
      while (i < text.size() && is_digit(text[i])) {
        // Fraction digits past the eighteenth still count as digits but are dropped, which
        // truncates below a nanosecond.
        if (scale < kMaxScale) {
          fraction = fraction * 10 + static_cast<std::uint64_t>(text[i] - '0');
          scale *= 10;
        }
        ++digits;
        ++i;
      }
    }
    // Fraction digits count too, so ".5s" and "5.s" both pass; only a part with no digit at all
    // fails.
    if (digits == 0) {
      return std::unexpected("expected a number at offset " +
                             std::to_string(start) + ", e.g. 30s or 1m30s");
    }
    const std::size_t unit_start = i;
    while (i < text.size() && is_unit_byte(text[i])) {
      ++i;
    }
    const std::string_view unit = text.substr(unit_start, i - unit_start);
    if (unit.empty()) {
      return std::unexpected("time unit needed after '" +
                             std::string(text.substr(start, i - start)) +
                             "', e.g. 30s or 1m30s");
    }
    std::uint64_t unit_ns = 0;
    for (const auto& [name, ns] : kUnits) {
      if (name == unit) {
        unit_ns = ns;
      }
    }
    if (unit_ns == 0) {
      return std::unexpected("unknown time unit '" + std::string(unit) +
                             "', supported units: " + std::string(kUnitList));
    }
    // Example 1.5s: whole is 1, fraction 5, scale 10 and the unit 1e9; part becomes 1e9 and the
    // fraction adds 1e9*5/10 = 5e8 ns, giving 1.5e9.
    std::uint64_t part = 0;
    if (__builtin_mul_overflow(whole, unit_ns, &part)) {
      return std::unexpected(too_large);
    }
    // Exact: fraction / scale of the unit, rounded down to a nanosecond.
    const auto fraction_ns = static_cast<std::uint64_t>(
        static_cast<Wide>(unit_ns) * fraction / scale);
    // Total is kept at or below kMax, so negating it later cannot overflow.
    if (__builtin_add_overflow(part, fraction_ns, &part) ||
        __builtin_add_overflow(total, part, &total) || total > kMax) {
      return std::unexpected(too_large);
    }
    // Blanks are skipped after each part, so trailing blanks end the loop without error.
    while (blanks && i < text.size() && is_blank(text[i])) {
      ++i;
    }
  }
  const auto ns = static_cast<std::int64_t>(total);
  return std::chrono::nanoseconds(negative ? -ns : ns);
}

}  // namespace orvane_builder
