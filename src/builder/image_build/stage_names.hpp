#pragma once

// Stage names written with global build arguments ("FROM base AS ${NAME}"):
// the reader keeps them as written; the build expands them before any
// stage is looked up by name.

#include "builder/dockerfile/instruction.hpp"
#include "builder/error.hpp"
#include "builder/string_map.hpp"

namespace orvane_builder::image_build {

// Expands every stage name holding a `$` with the global ARGs (their
// defaults, overridden by `build_args`). Fails with InvalidInstruction
// ("FROM") when an expanded name is not a valid stage name or repeats an
// earlier stage's name.
Result<void> expand_stage_names(dockerfile::Dockerfile& file,
                                const StringMap& build_args);

}  // namespace orvane_builder::image_build
