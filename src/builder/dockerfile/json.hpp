#pragma once

// The instruction model as one JSON document, for editors and CI
// (`orvane-build validate --json`). The shape is documented in README.md.

#include <string>

#include "builder/dockerfile/instruction.hpp"

namespace orvane_builder::dockerfile {

// The document, indented by two spaces, without a final newline.
std::string to_json(const Dockerfile& dockerfile);

}  // namespace orvane_builder::dockerfile
