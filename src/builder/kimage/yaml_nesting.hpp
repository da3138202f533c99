#pragma once

// yaml-cpp builds its tree recursively, one level of recursion per nested
// collection. This scan computes an upper bound of that nesting without
// recursion: open block collections are tracked by their indentation
// (columns strictly increase, so the stack stays small for sane files),
// flow collections by their brackets. Quoted scalars, block scalars and
// comments are skipped so that brackets inside them do not count. It may
// overestimate for odd but valid text, never by enough to matter at the
// limit used.

#include <cstddef>
#include <optional>
#include <string_view>

namespace orvane_builder::kimage {

// Where the nesting first goes deeper than the limit, counted from 1.
struct NestingHit {
  std::size_t line = 0;
  std::size_t column = 0;
};

std::optional<NestingHit> find_deep_nesting(std::string_view text,
                                            std::size_t limit);

}  // namespace orvane_builder::kimage
