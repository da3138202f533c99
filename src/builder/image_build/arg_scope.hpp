#pragma once

// Build arguments as a Dockerfile sees them. Global ARGs (before the first
// FROM) serve FROM lines; inside a stage an ARG is visible only once
// declared, taking the --build-arg value, else its own default, else the
// value of the global ARG of that name, else, for the predefined platform
// arguments (TARGETARCH, BUILDPLATFORM, …), the host's platform.

#include <vector>

#include "builder/dockerfile/instruction.hpp"
#include "builder/error.hpp"
#include "builder/string_map.hpp"

namespace orvane_builder::image_build {

class ArgScope {
 public:
  // The global ARGs, each default expanded with the ones before it.
  static Result<ArgScope> global(
      const std::vector<dockerfile::ArgInstruction>& args,
      const StringMap& build_args, char escape);

  // Declares `arg` in a stage. `variables` expand its default; `globals` may
  // supply its value.
  Result<void> declare(const dockerfile::ArgInstruction& arg,
                       const StringMap& build_args, const ArgScope& globals,
                       const StringMap& variables, char escape);

  // Declared arguments that have a value, in declaration order.
  const StringMap& values() const { return values_; }

  friend bool operator==(const ArgScope&, const ArgScope&) = default;

 private:
  StringMap values_;
};

}  // namespace orvane_builder::image_build
