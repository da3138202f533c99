#pragma once

// Turns a validated KImage (base, build or stages mode) into the instruction
// model, so that the build treats it like a parsed Dockerfile. Nested build
// directives must have been resolved into `base` before.

#include <vector>

#include "builder/dockerfile/instruction.hpp"
#include "builder/error.hpp"
#include "builder/kimage/schema.hpp"

namespace orvane_builder::kimage {

// Fails with KImagefileValidation for an unconvertible mode, a stage without
// base, a bad port spec or a bad health-check duration (the first met).
Result<dockerfile::Dockerfile> kimage_to_dockerfile(const KImage& image);

// The instruction of the step's first instruction type.
Result<dockerfile::Instruction> convert_step(const KStep& step);

// One Expose per port, in order.
Result<std::vector<dockerfile::Instruction>> convert_expose(
    const KExpose& expose);

// A Healthcheck of the Check form, durations parsed.
Result<dockerfile::Instruction> convert_healthcheck(const KHealthcheck& check);

}  // namespace orvane_builder::kimage
