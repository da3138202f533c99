#pragma once

// Paths inside an image, which are always "/"-separated and absolute.

#include <string>
#include <string_view>

namespace orvane_builder::image_build {

// Lexical clean-up: repeated "/" collapsed, "." dropped, ".." removing the
// element before it (never above "/"), no trailing "/"; "" becomes ".".
std::string clean_path(std::string_view path);

// The working directory after WORKDIR `requested`: an absolute one is kept as
// written, a relative one is joined to `current` ("/" when empty) and
// cleaned, as buildah bud does.
std::string resolve_workdir(std::string_view current,
                            std::string_view requested);

}  // namespace orvane_builder::image_build
