#pragma once

// Build arguments as a Dockerfile sees them. Global ARGs (before the first
// FROM) serve FROM lines; inside a stage an ARG is visible only once
// declared, taking the --build-arg value, else its own default, else the
// value of the global ARG of that name, else, for the predefined platform
// arguments (TARGETARCH, BUILDPLATFORM, …), the host's platform.

#include <string>
#include <string_view>
#include <vector>

#include "builder/dockerfile/instruction.hpp"
#include "builder/error.hpp"
#include "builder/string_map.hpp"

namespace orvane_builder::image_build {

// The proxy settings every build may be given without declaring them: they
// reach RUN steps and are never stored in the image, as in Docker.
bool is_proxy_arg(std::string_view name);

// The names in `build_args` that no ARG of a built stage (`built[i]` for
// stage i) or of the global ARGs declares and that are not proxy settings,
// in the order given.
std::vector<std::string> unconsumed_build_args(
    const dockerfile::Dockerfile& file, const StringMap& build_args,
    const std::vector<bool>& built);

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
