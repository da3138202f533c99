#pragma once

// Shell completion scripts made from the command-line grammar.

#include <string>
#include <string_view>

#include "cli/command_line.hpp"

namespace orvane_build {

// The script for `shell` (bash, zsh or fish); empty for another shell.
std::string completion_script(const CommandInfo& grammar, std::string_view shell);

}  // namespace orvane_build
