#pragma once

// How YAML 1.2's core schema reads a plain scalar: the literals of booleans,
// integers, floats and null.

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvane_builder::kimage {

inline constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";

inline bool is_yaml_blank(char c) { return c == ' ' || c == '\t'; }

bool is_bool_literal(std::string_view s);
// Decimal, or 0x, 0o, 0b with their digits; an optional sign.
bool is_int_literal(std::string_view s);
// Digits with a point or an exponent, and .inf / .nan in their spellings.
bool is_float_literal(std::string_view s);

// The value of an integer literal, when it fits 64 bits.
struct IntValue {
  bool negative = false;
  std::optional<std::uint64_t> magnitude;  // nullopt on overflow
};
IntValue int_value(std::string_view s);

// An explicit null literal at `pos` of the source (after an anchor or a tag),
// unless it is a mapping key: an empty value is marked at the next token,
// which may be a key spelt "null".
std::optional<std::string_view> null_literal_at(std::string_view source,
                                                int pos, bool is_key);

}  // namespace orvane_builder::kimage
