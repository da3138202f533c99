#pragma once

// One handler per subcommand; each lives in its own file.

#include "cli/command_line.hpp"
#include "cli/failure.hpp"
#include "cli/io.hpp"

namespace orvane_build {

CommandResult run_build(const BuildArgs& args, Io io);
CommandResult run_pipeline(const PipelineArgs& args, Io io);
CommandResult run_runtimes(const RuntimesArgs& args, Io io);
CommandResult run_validate(const ValidateArgs& args, Io io);
CommandResult run_completion(const CompletionArgs& args, Io io);
CommandResult run_schema(const SchemaArgs& args, Io io);
CommandResult run_prune(const PruneArgs& args, Io io);

}  // namespace orvane_build
