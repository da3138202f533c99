#pragma once

// One build: load the source, build the selected stages one working
// container each, commit, tag, clean up and push. Every buildah command runs
// strictly after the one before it, on the calling thread.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "builder/build/cache_chain.hpp"
#include "builder/build/empty_dir.hpp"
#include "builder/build/event.hpp"
#include "builder/build/image_builder.hpp"
#include "builder/build/settings.hpp"
#include "builder/build/step_plan.hpp"
#include "builder/buildah/runner.hpp"
#include "builder/dockerfile/instruction.hpp"

namespace orvane_builder::build {

// Reduces the settings to the instruction model; load_source by default.
using SourceLoader = std::function<Result<dockerfile::Dockerfile>(
    const BuildSettings&, const std::shared_ptr<buildah::CommandRunner>&)>;

class BuildRun {
 public:
  BuildRun(BuildSettings settings,
           std::shared_ptr<buildah::CommandRunner> runner,
           std::optional<EventSender> events, SourceLoader loader = {});
  BuildRun(const BuildRun&) = delete;
  BuildRun& operator=(const BuildRun&) = delete;

  // On failure every working container and intermediate image this build
  // made is removed before the error returns.
  Result<BuildResult> run();

 private:
  // The base of a stage, ready for `buildah from`.
  struct Base {
    std::string reference;              // what `buildah from` gets
    std::optional<ImageConfig> config;  // nullopt: read it from the container
  };

  Result<BuildResult> run_build();
  Result<void> prepare_scope(const dockerfile::Dockerfile& file);
  Result<void> build_stage(const dockerfile::Stage& stage, std::size_t position,
                           bool last);
  Result<Base> resolve_base(const dockerfile::Stage& stage);
  Result<StageState> start_container(const dockerfile::Stage& stage);
  Result<void> run_instruction(const dockerfile::Instruction& instruction,
                               std::size_t stage, std::size_t index,
                               StageState& state);
  Result<void> finish_stage(const dockerfile::Stage& stage, bool last,
                            const StageState& state);
  Result<BuildResult> finish();
  // The container's root file system as `buildah mount` shows it, mounted
  // on first use; nullopt where buildah cannot mount it (rootless).
  std::optional<std::filesystem::path> container_root(
      const std::string& container);
  void remove_container(const std::string& container);
  void clean_up();
  void emit(BuildEvent event);

  BuildSettings settings_;
  std::shared_ptr<buildah::CommandRunner> runner_;
  std::optional<EventSender> events_;
  SourceLoader loader_;

  std::chrono::steady_clock::time_point start_;
  std::string build_id_;
  EmptyDir empty_dir_;
  BuildScope scope_;
  // Committed stages: the configuration later stages start from, by name and
  // by index.
  std::map<std::string, ImageConfig> stage_configs_;
  std::vector<std::string> stage_names_;
  std::vector<std::string> containers_;  // still to be removed
  std::map<std::string, std::optional<std::filesystem::path>> roots_;
  std::vector<std::string> intermediate_images_;  // still to be removed
  std::optional<std::string> final_container_;
  std::size_t layer_count_ = 0;
  CacheChain cache_chain_;
};

}  // namespace orvane_builder::build
