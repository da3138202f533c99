#pragma once

// Build arguments whose values are kept out of everything the build prints.

#include <string>
#include <string_view>
#include <vector>

#include "builder/string_map.hpp"

namespace orvane_builder::image_build {

// Whether the name looks like a secret's: it contains TOKEN, PASSWORD,
// SECRET or KEY, in any letter case.
bool is_secret_arg_name(std::string_view name);

// The non-empty values of the arguments of `build_args` named like secrets,
// and of the proxy settings.
std::vector<std::string> secret_arg_values(const StringMap& build_args);

}  // namespace orvane_builder::image_build
