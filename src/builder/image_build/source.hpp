#pragma once

// Choosing what to build and reducing it to the instruction model.

#include <filesystem>
#include <memory>

#include "builder/image_build/settings.hpp"
#include "builder/buildah/runner.hpp"
#include "builder/dockerfile/instruction.hpp"
#include "builder/error.hpp"

namespace orvane_builder::image_build {

// The first rule that applies decides: the runtime template; the explicit
// KImagefile; a KImagefile in the context (even when a Dockerfile is set);
// the explicit Dockerfile, else the context's Dockerfile. A file that cannot
// be read fails with ContextRead; reader errors pass through unchanged.
// `runner` serves the nested builds of a KImagefile.
Result<dockerfile::Dockerfile> load_source(
    const BuildSettings& settings,
    const std::shared_ptr<buildah::CommandRunner>& runner);

// Loads a KImagefile source, carrying out its nested builds.
Result<dockerfile::Dockerfile> load_kimagefile(
    const BuildSettings& settings,
    const std::shared_ptr<buildah::CommandRunner>& runner,
    const std::filesystem::path& path);

}  // namespace orvane_builder::image_build
