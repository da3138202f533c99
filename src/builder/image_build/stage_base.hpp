#pragma once

// What each stage of a build starts from: scratch, an earlier stage, or an
// image, taken from local storage when it is there under the name as
// written, else pulled by its qualified name.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "builder/buildah/runner.hpp"
#include "builder/dockerfile/instruction.hpp"
#include "builder/error.hpp"
#include "builder/image_build/image_config.hpp"
#include "builder/image_build/step_plan.hpp"

namespace orvane_builder::image_build {

// The base of a stage, ready for `buildah from`.
struct StageBase {
  std::string reference;              // what `buildah from` gets
  std::optional<ImageConfig> config;  // nullopt: read it from the container
  std::optional<std::string> id;      // the image identifier, when known
};

class StageBases {
 public:
  // `scope` is the build's: committed stages are entered into its
  // stage_images, and its global ARGs may name a base image.
  StageBases(std::shared_ptr<buildah::CommandRunner> runner,
             std::optional<std::string> format, BuildScope& scope);

  Result<StageBase> resolve(const dockerfile::Stage& stage);

  // The image `written` names in local storage; a StageBase without config
  // when there is none. Inspected once per name.
  Result<StageBase> inspect_local(const std::string& written);

  // `stage` was committed as `image` with `config`: later stages find it
  // by its name (as written and in lower case) and by its index.
  void record(const dockerfile::Stage& stage, const std::string& image,
              const ImageConfig& config);

 private:
  Result<StageBase> from_stage(const std::string& name) const;
  // FROM --platform, expanded: only the host's can be built without
  // network.
  Result<void> check_platform(const dockerfile::Stage& stage) const;

  std::shared_ptr<buildah::CommandRunner> runner_;
  std::optional<std::string> format_;
  BuildScope& scope_;
  // Committed stages: the configuration later stages start from, by name and
  // by index.
  std::map<std::string, ImageConfig> stage_configs_;
  std::vector<std::string> stage_names_;
  std::map<std::string, StageBase> local_bases_;  // by the name as written
};

}  // namespace orvane_builder::image_build
