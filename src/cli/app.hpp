#pragma once

#include <string>
#include <vector>

namespace orvane_build {

// The whole program: logging set-up, command line, dispatch, failure report.
// Returns the process exit status.
int run(int argc, char** argv);

}  // namespace orvane_build
