#pragma once

// The plain translation of one instruction into the buildah commands that
// carry it out. step_plan adds what this lacks: variables, context paths,
// earlier stages and the shell.

#include <string>
#include <string_view>
#include <vector>

#include "builder/buildah/command.hpp"
#include "builder/dockerfile/instruction.hpp"

namespace orvane_builder::image_build {

// The commands that carry out `instruction` on `container`, in order.
std::vector<buildah::BuildahCommand> translate(
    std::string_view container, const dockerfile::Instruction& instruction);

// One `buildah config` that adds `paths` to the volumes of `container`, or
// with `remove`, takes them out again.
buildah::BuildahCommand volume_config(std::string_view container,
                                      const std::vector<std::string>& paths,
                                      bool remove);

}  // namespace orvane_builder::image_build
