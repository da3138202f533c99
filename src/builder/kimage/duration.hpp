#pragma once

// Duration texts such as 30s, 1m30s, 2h, 500ms or 1.5s: a sequence of
// number-and-unit parts (ns, us or µs, ms, s, m, h), optionally separated
// by blanks. The parts are added up.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace orvane_builder::kimage {

// The duration, or a readable reason such as "unknown time unit 'x'".
std::expected<std::chrono::nanoseconds, std::string> parse_duration(
    std::string_view text);

}  // namespace orvane_builder::kimage
