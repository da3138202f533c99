#pragma once

// Paths inside an image, which are always "/"-separated and absolute.

#include <string>
#include <string_view>

#include "builder/slash_path.hpp"

namespace orvane_builder::image_build {

// The working directory after WORKDIR `requested`: an absolute one is kept as
// written, a relative one is joined to `current` ("/" when empty) and
// cleaned, as buildah bud does.
std::string resolve_workdir(std::string_view current,
                            std::string_view requested);

}  // namespace orvane_builder::image_build
