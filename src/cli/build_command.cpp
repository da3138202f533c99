#include "cli/commands.hpp"

namespace orvane_build {

CommandResult run_build(const BuildArgs&, Io) {
  return fail(Failure("The build command is not available in this version yet"));
}

}  // namespace orvane_build
