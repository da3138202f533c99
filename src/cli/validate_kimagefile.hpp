#pragma once

// The KImagefile branch of `validate`: a short report on a valid file, or
// the rejection.

#include <string>

#include "cli/command_line.hpp"
#include "cli/failure.hpp"
#include "cli/io.hpp"

namespace orvane_build {

// Prints "Valid KImagefile: <path>" and the mode to `io.out`, or "Invalid
// KImagefile: <path>" and the error to `io.err` and fails with "Validation
// failed". `text` is the file's content.
CommandResult validate_kimagefile(const ValidateArgs& args,
                                  const std::string& text, Io io);

}  // namespace orvane_build
