#pragma once

// The pipeline command, with its buildah supplied so that tests can run it
// against a fake one.

#include <cstdint>
#include <functional>
#include <string>

#include "builder/buildah/cancellation.hpp"
#include "builder/buildah/executor.hpp"
#include "builder/pipeline/slurm.hpp"
#include "cli/command_line.hpp"
#include "cli/failure.hpp"
#include "cli/io.hpp"

namespace orvane_build {

// Makes the executor every build of the run shares; discovery in
// production.
using ExecutorFactory = std::function<
    orvane_builder::Result<orvane_builder::buildah::BuildahExecutor>()>;

// run_pipeline with `make_executor` in place of discovery; `slurm` runs
// the Slurm programs (nullptr: the installed ones), `cancellation` is what
// an interrupt fires (may be nullptr).
CommandResult run_pipeline_with(
    const PipelineArgs& args, Io io, const ExecutorFactory& make_executor,
    std::shared_ptr<orvane_builder::buildah::Cancellation> cancellation =
        nullptr,
    std::shared_ptr<orvane_builder::pipeline::SlurmClient> slurm = nullptr);

// Whole milliseconds as seconds with one decimal, rounded to nearest:
// 1234 → "1.2", 1260 → "1.3".
std::string format_seconds(std::uint64_t ms);

}  // namespace orvane_build
