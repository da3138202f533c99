#pragma once

// The ONBUILD triggers of a base image. `buildah from` would run them
// itself, and wrongly (a RUN split on blanks without a shell, a COPY from
// the process's directory, ADD ignored), so a stage starts from a copy of
// its base without them and runs the triggers as its own first steps.

#include <string>
#include <string_view>
#include <vector>

#include "builder/dockerfile/instruction.hpp"
#include "builder/error.hpp"

namespace orvane_builder::image_build {

struct BaseTriggers {
  // OnBuild of the image's Docker configuration, as stored.
  std::vector<std::string> texts;
  // The Docker-only settings (HEALTHCHECK, SHELL) the trigger-free copy, an
  // OCI image, loses: given back to the working container.
  std::vector<dockerfile::Instruction> restore;

  friend bool operator==(const BaseTriggers&, const BaseTriggers&) = default;
};

// From `buildah inspect --type image` output; unreadable parts read as
// none.
BaseTriggers read_triggers(std::string_view inspect_json);

// The triggers as instructions, refused as docker refuses them (ONBUILD,
// FROM and MAINTAINER cannot be triggers). `base` names the image in errors.
Result<std::vector<dockerfile::Instruction>> parse_triggers(
    const std::vector<std::string>& texts, const std::string& base);

}  // namespace orvane_builder::image_build
