#pragma once

// Duration texts such as 30s, 1m30s, 2h, 500ms or 1.5s: a sequence of
// number-and-unit parts (ns, us or µs, ms, s, m, h), added up. Arithmetic is
// in whole nanoseconds, so a Dockerfile and a KImagefile read the same text
// as the same duration.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace orvane_builder {

enum class DurationSyntax {
  // Docker's (Go's) syntax: an optional sign, "0" alone, no blanks.
  dockerfile,
  // No sign; blanks allowed around and between the parts ("1m 30s").
  kimagefile,
};

// The duration, or a readable reason such as "unknown time unit 'x'".
// Fraction digits finer than a nanosecond are dropped.
std::expected<std::chrono::nanoseconds, std::string> parse_duration(
    std::string_view text, DurationSyntax syntax);

}  // namespace orvane_builder
