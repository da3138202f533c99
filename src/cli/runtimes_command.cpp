#include "cli/commands.hpp"

namespace orvane_build {

CommandResult run_runtimes(const RuntimesArgs&, Io) {
  return fail(Failure("The runtimes command is not available in this version yet"));
}

}  // namespace orvane_build
