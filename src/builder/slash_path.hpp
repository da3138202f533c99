#pragma once

// "/"-separated paths as text: paths inside an image, and the patterns of an
// ignore file, which use "/" on every host.

#include <string>
#include <string_view>
#include <vector>

namespace orvane_builder {

// Lexical clean-up: repeated "/" collapsed, "." dropped, ".." removing the
// element before it (never above "/"), no trailing "/"; "" becomes ".".
std::string clean_path(std::string_view path);

// The non-empty elements between the "/"s, as written ("." and ".." too).
std::vector<std::string> path_elements(std::string_view path);

}  // namespace orvane_builder
