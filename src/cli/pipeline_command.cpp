#include "cli/commands.hpp"

namespace orvane_build {

CommandResult run_pipeline(const PipelineArgs&, Io) {
  return fail(Failure("The pipeline command is not available in this version yet"));
}

}  // namespace orvane_build
