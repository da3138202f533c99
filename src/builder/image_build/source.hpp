#pragma once

// Choosing what to build and reducing it to the instruction model.

#include <filesystem>
#include <memory>
#include <optional>

#include "builder/image_build/settings.hpp"
#include "builder/buildah/runner.hpp"
#include "builder/dockerfile/instruction.hpp"
#include "builder/error.hpp"

namespace orvane_builder::image_build {

// The first rule that applies decides: the runtime template; the explicit
// KImagefile; the Dockerfile text given; the explicit Dockerfile; a KImagefile in the context; else the
// context's Dockerfile (see context_dockerfile). A file that cannot
// be read fails with ContextRead; reader errors pass through unchanged.
// `runner` serves the nested builds of a KImagefile.
Result<dockerfile::Dockerfile> load_source(
    const BuildSettings& settings,
    const std::shared_ptr<buildah::CommandRunner>& runner);

// The Dockerfile's name in error places ("Dockerfile:3: …"), as docker
// names it: the path from the context for a file inside it, else the base
// name; "Dockerfile" for standard input and runtime templates.
std::string source_name(const BuildSettings& settings);

// The context's Dockerfile, or its Containerfile when there is no
// Dockerfile; the Dockerfile path when neither exists.
std::filesystem::path context_dockerfile(const std::filesystem::path& context);

// The Dockerfile that load_source reads for `settings`, if it reads one from
// a file.
std::optional<std::filesystem::path> dockerfile_path(
    const BuildSettings& settings);

// Loads a KImagefile source, carrying out its nested builds.
Result<dockerfile::Dockerfile> load_kimagefile(
    const BuildSettings& settings,
    const std::shared_ptr<buildah::CommandRunner>& runner,
    const std::filesystem::path& path);

}  // namespace orvane_builder::image_build
