#pragma once

// What each stage of a build starts from: scratch, an earlier stage, a named
// build context, or an image, taken from local storage when it is there
// under the name as written (unless the pull policy asks the registry
// first), else pulled by its qualified name.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "builder/buildah/runner.hpp"
#include "builder/dockerfile/instruction.hpp"
#include "builder/error.hpp"
#include "builder/image_build/image_config.hpp"
#include "builder/image_build/onbuild.hpp"
#include "builder/image_build/platform.hpp"
#include "builder/image_build/settings.hpp"
#include "builder/image_build/step_plan.hpp"

namespace orvane_builder::image_build {

// A name that no registry serves: an image only local storage has.
bool is_local_name(std::string_view name);

// The base of a stage, ready for `buildah from`.
struct StageBase {
  std::string reference;              // what `buildah from` gets
  std::optional<ImageConfig> config;  // nullopt: not local, to be pulled
  std::optional<std::string> id;      // the image identifier, when known
  bool by_name = false;  // an image name, which the pull policy governs
  // Its ONBUILD triggers, which the stage runs first; known with config.
  BaseTriggers triggers{};
  // For `buildah from --platform`: the platform built for, when it is not
  // the host's.
  std::optional<std::string> platform{};
  // The image's own platform, when inspected.
  std::optional<Platform> image_platform{};
};

// Stages built at once share one: every member may be called from several
// threads.
class StageBases {
 public:
  // `scope` is the build's: its global ARGs may name a base image.
  StageBases(std::shared_ptr<buildah::CommandRunner> runner,
             std::optional<std::string> format, PullPolicy pull,
             const BuildScope& scope);

  Result<StageBase> resolve(const dockerfile::Stage& stage);

  // The image `written` names in local storage; a StageBase without config
  // when there is none. Inspected once per name; a name found missing is
  // inspected again from the lookup after next, so that a base looked up
  // ahead is not inspected twice while one pulled meanwhile is found.
  Result<StageBase> inspect_local(const std::string& written);
  // `written` was pulled: inspect it again when next asked.
  void forget(const std::string& written) {
    const std::lock_guard lock(mutex_);
    local_bases_.erase(written);
    missing_.erase(written);
  }

  // `stage` was committed as `image` (or is the working container `image`)
  // with `config`: later stages find it by its name (as written and in
  // lower case) and by its index.
  void record(const dockerfile::Stage& stage, const std::string& image,
              const ImageConfig& config);
  // What COPY --from and RUN --mount=from of the stage at `before` find:
  // stage name and index → image, of the recorded stages before it only,
  // so that a later stage finished meanwhile never shadows an image name.
  StringMap stage_images(std::size_t before) const;

 private:
  struct Recorded {
    std::string image;
    ImageConfig config;
    std::size_t stage = 0;
    bool by_name = false;  // a stage name, not an index
    // Its own ONBUILD instructions are triggers in its image.
    bool triggers = false;
  };
  Result<StageBase> from_stage(const std::string& name, std::size_t before);
  const Recorded* recorded(const std::string& name, std::size_t before) const;
  // A base image by name, as the pull policy says; for `foreign`, another
  // platform than the host's, an image of that platform.
  Result<StageBase> resolve_image(const std::string& written,
                                  const std::optional<Platform>& foreign);
  // The platform the stage is built for when it is not the host's:
  // FROM --platform, expanded, else the build's.
  Result<std::optional<Platform>> foreign_platform(
      const dockerfile::Stage& stage) const;

  std::shared_ptr<buildah::CommandRunner> runner_;
  std::optional<std::string> format_;
  PullPolicy pull_;
  const BuildScope& scope_;
  // Never held while buildah runs.
  mutable std::mutex mutex_;
  // Held while an image is inspected, so that stages starting together
  // inspect a base once.
  std::mutex inspect_mutex_;
  // Finished stages: what later stages start from, by name and by index.
  std::map<std::string, Recorded> recorded_;
  std::map<std::string, StageBase> local_bases_;  // by the name as written
  std::set<std::string> missing_;  // found missing, until looked up again
};

}  // namespace orvane_builder::image_build
