#pragma once

// One build: load the source, build the selected stages one working
// container each, commit, tag, clean up and push. Every buildah command runs
// strictly after the one before it, on the calling thread.
//
// Unless the settings say no_cache, finished steps are reused from the layer
// cache (layer_cache.hpp): a stage resumes from the image of the longest
// run of its steps that is in the cache, or is taken whole from it.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "builder/image_build/empty_dir.hpp"
#include "builder/image_build/event.hpp"
#include "builder/layer_cache/ignore_rules.hpp"
#include "builder/image_build/image_builder.hpp"
#include "builder/layer_cache/layer_cache.hpp"
#include "builder/image_build/settings.hpp"
#include "builder/image_build/step_plan.hpp"
#include "builder/buildah/runner.hpp"
#include "builder/dockerfile/instruction.hpp"

namespace orvane_builder::image_build {

using layer_cache::CacheIndex;
using layer_cache::IgnoreRules;
using layer_cache::kFirstCommitEstimate;
using layer_cache::worth_a_cache_point;


// Reduces the settings to the instruction model; load_source by default.
using SourceLoader = std::function<Result<dockerfile::Dockerfile>(
    const BuildSettings&, const std::shared_ptr<buildah::CommandRunner>&)>;

// Whether to commit a cache point after steps that took `work` since the
// last one, when a commit took `commit_cost`; worth_a_cache_point by default.
using CachePointRule = std::function<bool(
    std::chrono::milliseconds work, std::chrono::milliseconds commit_cost)>;

class BuildRun {
 public:
  BuildRun(BuildSettings settings,
           std::shared_ptr<buildah::CommandRunner> runner,
           std::optional<EventSender> events, SourceLoader loader = {});
  BuildRun(const BuildRun&) = delete;
  BuildRun& operator=(const BuildRun&) = delete;

  void set_cache_point_rule(CachePointRule rule) {
    cache_point_rule_ = std::move(rule);
  }

  // On failure every working container and intermediate image this build
  // made is removed before the error returns; cache entries stay.
  Result<BuildResult> run();

 private:
  // The base of a stage, ready for `buildah from`.
  struct Base {
    std::string reference;              // what `buildah from` gets
    std::optional<ImageConfig> config;  // nullopt: read it from the container
    std::optional<std::string> id;      // the image identifier, when known
  };

  // The cache keys of a stage: keys[0] for its start, keys[j + 1] for the
  // state after instruction j, as far as keys can be made (up to the first
  // step that reads what no key captures); states[j] is the state that
  // instruction j starts from.
  struct StageKeys {
    std::vector<std::string> keys;
    std::vector<StageState> states;
  };

  Result<BuildResult> run_build();
  Result<void> prepare_scope(const dockerfile::Dockerfile& file);
  Result<void> build_stage(const dockerfile::Stage& stage, std::size_t position,
                           bool last);
  Result<Base> resolve_base(const dockerfile::Stage& stage);
  Result<Base> inspect_local(const std::string& written);
  Result<std::string> create_container(const dockerfile::Stage& stage,
                                       const std::string& image);

  bool cache_enabled() const { return !settings_.no_cache; }
  StageKeys stage_keys(const dockerfile::Stage& stage, const StageState& start,
                       const std::string& base_id);
  std::optional<std::string> reads_digest(const StepReads& reads);
  // The position of the longest cached run: the stage resumes at that
  // instruction from the cache image of keys[position], or is taken whole
  // when it is `count`. Resuming is only allowed up to `limit`.
  std::optional<std::size_t> cached_prefix(const StageKeys& keys,
                                           std::size_t count,
                                           std::size_t limit);
  // How far into `stage` a build may resume from a cache point.
  std::size_t resume_limit(const dockerfile::Stage& stage) const;
  CacheIndex& cache_index();
  void emit_cached(std::size_t stage, const dockerfile::Stage& source,
                   std::size_t count);

  // Runs the instructions from `first` on; `prelude` holds config commands
  // that must reach the container before them.
  Result<void> run_steps(const dockerfile::Stage& stage, std::size_t position,
                         std::size_t first, StageState& state,
                         std::vector<buildah::BuildahCommand> prelude,
                         const StageKeys& keys);
  // One step on its own, with streamed output. `started`: its
  // InstructionStarted is already out.
  Result<void> run_step(const dockerfile::Instruction& instruction,
                        const PlannedStep& planned, std::size_t stage,
                        std::size_t index, bool started);
  // Metadata-only steps `first` to `first + steps.size()` with one config
  // call, falling back to one step at a time when that call fails.
  Result<void> run_batch(const dockerfile::Stage& stage, std::size_t position,
                         std::size_t first,
                         const std::vector<PlannedStep>& steps,
                         const std::vector<buildah::BuildahCommand>& prelude);
  enum class Container { remove, keep };
  // Commits `container` as `name`; the image identifier.
  Result<std::string> commit(const std::string& container,
                             const std::string& name, Container after);
  Result<void> finish_stage(const dockerfile::Stage& stage, bool last,
                            const StageState& state, const StageKeys& keys);
  void record_stage(const dockerfile::Stage& stage, const std::string& image,
                    const ImageConfig& config);
  Result<BuildResult> finish();
  // The container's root file system as `buildah mount` shows it, mounted
  // on first use; nullopt where buildah cannot mount it (rootless).
  std::optional<std::filesystem::path> container_root(
      const std::string& container);
  void remove_container(const std::string& container);
  void clean_up();
  void emit(BuildEvent event);

  BuildSettings settings_;
  // Values of secret-looking build arguments, masked wherever a command of
  // this build is printed.
  std::vector<std::string> secrets_;
  // The runner as given, shared with the other builds of a pipeline: their
  // cache names are claimed together.
  std::shared_ptr<buildah::CommandRunner> shared_runner_;
  std::shared_ptr<buildah::CommandRunner> runner_;
  // Removes what the build made, also after an interrupt has stopped runner_.
  std::shared_ptr<buildah::CommandRunner> cleanup_runner_;
  std::optional<EventSender> events_;
  SourceLoader loader_;
  CachePointRule cache_point_rule_ = worth_a_cache_point;

  std::chrono::steady_clock::time_point start_;
  std::string build_id_;
  EmptyDir empty_dir_;
  BuildScope scope_;
  std::optional<IgnoreRules> ignore_rules_;
  std::string ignore_digest_;  // empty: no ignore file, or unreadable
  bool ignore_unreadable_ = false;
  // Committed stages: the configuration later stages start from, by name and
  // by index.
  std::map<std::string, ImageConfig> stage_configs_;
  std::vector<std::string> stage_names_;
  // Local base images already inspected, by the name as written.
  std::map<std::string, Base> local_bases_;
  std::vector<std::string> containers_;  // still to be removed
  std::map<std::string, std::optional<std::filesystem::path>> roots_;
  std::vector<std::string> intermediate_images_;  // still to be removed
  std::optional<CacheIndex> cache_index_;         // read on first use
  std::chrono::milliseconds commit_cost_ = kFirstCommitEstimate;
  // The last stage: a container still to be committed (under the cache key
  // when there is one), or an image taken from the cache.
  std::optional<std::string> final_container_;
  std::optional<std::string> final_key_;
  std::optional<std::string> final_image_;
  std::size_t layer_count_ = 0;
};

}  // namespace orvane_builder::image_build
