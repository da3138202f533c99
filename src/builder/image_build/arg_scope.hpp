#pragma once

// Build arguments as a Dockerfile sees them. Global ARGs (before the first
// FROM) serve FROM lines; inside a stage an ARG is visible only once
// declared, taking the --build-arg value, else its own default, else the
// value of the global ARG of that name, else, for the predefined platform
// arguments (TARGETARCH, BUILDPLATFORM, …), the platform built for and the
// host's.

#include <string>
#include <string_view>
#include <vector>

#include <optional>

#include "builder/dockerfile/instruction.hpp"
#include "builder/error.hpp"
#include "builder/image_build/platform.hpp"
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
  // `target`: the platform built for, when not the host's; the TARGET
  // platform arguments of every stage name it.
  static Result<ArgScope> global(
      const std::vector<dockerfile::ArgInstruction>& args,
      const StringMap& build_args, char escape,
      std::optional<Platform> target = std::nullopt);

  // Declares `arg` in a stage. `variables` expand its default; `globals` may
  // supply its value.
  Result<void> declare(const dockerfile::ArgInstruction& arg,
                       const StringMap& build_args, const ArgScope& globals,
                       const StringMap& variables, char escape);

  // Declared arguments that have a value, in declaration order.
  const StringMap& values() const { return values_; }
  const std::optional<Platform>& target() const { return target_; }

  friend bool operator==(const ArgScope&, const ArgScope&) = default;

 private:
  StringMap values_;
  std::optional<Platform> target_;
};

}  // namespace orvane_builder::image_build
