#pragma once

// KImagefile sources: a KImagefile stands for a runtime template, is refused
// in WASM mode, or is converted into the instruction model once every
// `build` directive has been carried out as a nested build. load_kimagefile
// itself is declared in source.hpp.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "builder/buildah/runner.hpp"
#include "builder/error.hpp"
#include "builder/kimage/schema.hpp"

namespace orvane_builder::image_build {

// The image a nested build left in storage.
struct NestedImage {
  std::string name;      // "orvane-build-dep-<directive>:<unix seconds>"
  std::string image_id;  // what the parent builds on
};

// Builds the image `directive` asks for, relative to `context`, through
// `runner`, before the parent's first stage. `directive_name` is "toplevel"
// or the stage's name. Fails with ContextRead when the nested context does
// not exist; the nested build's own error is returned unchanged.
Result<NestedImage> nested_build(
    const std::filesystem::path& context,
    const kimage::KBuildContext& directive, std::string_view directive_name,
    const std::shared_ptr<buildah::CommandRunner>& runner);

}  // namespace orvane_builder::image_build
