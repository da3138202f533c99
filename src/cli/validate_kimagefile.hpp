#pragma once

// The KImagefile branch of `validate`: a short report on a valid file, or
// the rejection.

#include <cstddef>
#include <optional>
#include <string>

#include "builder/error.hpp"
#include "cli/command_line.hpp"
#include "cli/failure.hpp"
#include "cli/io.hpp"

namespace orvane_build {

// Prints "Valid KImagefile: <path>" and the mode to `io.out`, or "Invalid
// KImagefile: <path>" and the error to `io.err` and fails with "Validation
// failed". With --json the report, or the error, is one JSON document on
// `io.out`. `text` is the content of the file at `path`.
CommandResult validate_kimagefile(const ValidateArgs& args,
                                  const std::string& path,
                                  const std::string& text, Io io);

// The 1-based line a reader error points at, when it names one.
std::optional<std::size_t> error_line(const orvane_builder::BuildError& error);

}  // namespace orvane_build
