#pragma once

// What each stage of a build starts from: scratch, an earlier stage, a named
// build context, or an image, taken from local storage when it is there
// under the name as written (unless the pull policy asks the registry
// first), else pulled by its qualified name.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "builder/buildah/runner.hpp"
#include "builder/dockerfile/instruction.hpp"
#include "builder/error.hpp"
#include "builder/image_build/image_config.hpp"
#include "builder/image_build/settings.hpp"
#include "builder/image_build/step_plan.hpp"

namespace orvane_builder::image_build {

// A name that no registry serves: an image only local storage has.
bool is_local_name(std::string_view name);

// The base of a stage, ready for `buildah from`.
struct StageBase {
  std::string reference;              // what `buildah from` gets
  std::optional<ImageConfig> config;  // nullopt: read it from the container
  std::optional<std::string> id;      // the image identifier, when known
  bool by_name = false;  // an image name, which the pull policy governs
};

class StageBases {
 public:
  // `scope` is the build's: committed stages are entered into its
  // stage_images, and its global ARGs may name a base image.
  StageBases(std::shared_ptr<buildah::CommandRunner> runner,
             std::optional<std::string> format, PullPolicy pull,
             BuildScope& scope);

  Result<StageBase> resolve(const dockerfile::Stage& stage);

  // The image `written` names in local storage; a StageBase without config
  // when there is none. Inspected once per name.
  Result<StageBase> inspect_local(const std::string& written);
  // `written` was pulled: inspect it again when next asked.
  void forget(const std::string& written) { local_bases_.erase(written); }

  // `stage` was committed as `image` with `config`: later stages find it
  // by its name (as written and in lower case) and by its index.
  void record(const dockerfile::Stage& stage, const std::string& image,
              const ImageConfig& config);

 private:
  Result<StageBase> from_stage(const std::string& name) const;
  // A base image by name, as the pull policy says.
  Result<StageBase> resolve_image(const std::string& written);
  // FROM --platform, expanded: only the host's can be built without
  // network.
  Result<void> check_platform(const dockerfile::Stage& stage) const;

  std::shared_ptr<buildah::CommandRunner> runner_;
  std::optional<std::string> format_;
  PullPolicy pull_;
  BuildScope& scope_;
  // Committed stages: the configuration later stages start from, by name and
  // by index.
  std::map<std::string, ImageConfig> stage_configs_;
  std::vector<std::string> stage_names_;
  std::map<std::string, StageBase> local_bases_;  // by the name as written
};

}  // namespace orvane_builder::image_build
