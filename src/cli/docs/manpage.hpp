#pragma once

// The manual page orvane-build(1), in roff (man macros), made from the
// command-line grammar and sections of the README.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_line.hpp"

namespace orvane_build {

struct ManSection {
  std::string title;    // the man page's heading, "LAYER CACHE"
  std::string heading;  // the README heading it comes from, "Layer cache"
};

// Fails with a message naming a heading the README lacks.
std::expected<std::string, std::string> manual_page(
    const CommandInfo& grammar, std::string_view readme,
    const std::vector<ManSection>& sections, std::string_view date);

}  // namespace orvane_build
