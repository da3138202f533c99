#pragma once

// Instructions written back as Dockerfile text. buildah keeps ONBUILD
// triggers as such text and parses them again when a later build starts
// from the image.

#include <string>
#include <vector>

#include "builder/dockerfile/instruction.hpp"

namespace orvane_builder::dockerfile {

// One Dockerfile line without a line break, e.g. `COPY --from=build /app /srv`,
// in the default escape character. Variable references stay as they are, so
// they expand when the line is read again. Lists whose items a plain line
// cannot carry (blanks, quotes, line breaks) use the JSON form; a shell
// command holding a line break becomes `["/bin/sh", "-c", …]`.
std::string to_dockerfile_text(const Instruction& instruction);

// A duration as Go's duration syntax reads it, exactly: whole seconds as
// "30s", otherwise the largest of ms, us and ns that is exact ("1500ms").
std::string duration_text(Duration duration);

}  // namespace orvane_builder::dockerfile
