#pragma once

#include <string>

#include "builder/image_build/image_builder.hpp"

namespace orvane_build {

// The lines printed after a successful build: an empty line, the image id,
// the tags (when there are any), the layer count and the time in seconds
// with one decimal.
std::string build_summary(const orvane_builder::image_build::BuildResult& result);

}  // namespace orvane_build
