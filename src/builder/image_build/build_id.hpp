#pragma once

// Build identifiers: 12 lowercase hex digits naming a build's intermediate
// images.

#include <cstdint>
#include <string>

namespace orvane_builder::image_build {

// The first 6 bytes of SHA-256 over the little-endian encodings of `nanos`
// (as an unsigned 128-bit number), `pid` (32 bits) and `counter` (64 bits).
std::string make_build_id(std::uint64_t nanos, std::uint32_t pid,
                          std::uint64_t counter);

// make_build_id of the wall clock (0 before 1970), this process and the next
// value of a process-wide atomic counter. Safe from any thread.
std::string next_build_id();

}  // namespace orvane_builder::image_build
