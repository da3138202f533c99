#pragma once

// Build arguments whose values are kept out of everything the build prints.

#include <string>
#include <string_view>
#include <vector>

#include "builder/string_map.hpp"

namespace orvane_builder::image_build {

// Values shorter than this are not masked (with a warning).
inline constexpr std::size_t kShortestMaskedSecret = 4;

// Whether the name looks like a secret's: it contains TOKEN, PASS, SECRET,
// KEY or CREDENTIAL, in any letter case.
bool is_secret_arg_name(std::string_view name);

// The values of the arguments of `build_args` named like secrets, and of the
// proxy settings, when at
// least kShortestMaskedSecret bytes long; shorter ones are logged as a
// warning (by name) and left out.
std::vector<std::string> secret_arg_values(const StringMap& build_args);

}  // namespace orvane_builder::image_build
