#pragma once

// One build: load the source, build the selected stages one working
// container each, commit, tag, clean up and push. Within a stage every
// buildah command runs strictly after the one before it. Stages whose inputs
// are done run at once on threads of their own, up to the settings' jobs
// (with 1, on the calling thread in the Dockerfile's order); the first stage
// to fail stops the others through a stop switch of this build's own. This
// file keeps the order of stages and steps; stage_base finds what a stage
// starts from, BuildResources holds what must be removed again, and the
// layer cache's StageCache decides what is reused.
//
// Unless the settings say no_cache, finished steps are reused from the layer
// cache (layer_cache.hpp): a stage resumes from the image of the longest
// run of its steps that is in the cache, or is taken whole from it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "builder/buildah/cancellation.hpp"
#include "builder/buildah/runner.hpp"
#include "builder/dockerfile/instruction.hpp"
#include "builder/file_io.hpp"
#include "builder/image_build/build_resources.hpp"
#include "builder/image_build/config_batch.hpp"
#include "builder/image_build/empty_dir.hpp"
#include "builder/image_build/event.hpp"
#include "builder/image_build/history.hpp"
#include "builder/image_build/image_builder.hpp"
#include "builder/image_build/registry_access.hpp"
#include "builder/image_build/settings.hpp"
#include "builder/image_build/stage_base.hpp"
#include "builder/image_build/stage_graph.hpp"
#include "builder/image_build/step_plan.hpp"
#include "builder/layer_cache/registry_cache.hpp"
#include "builder/layer_cache/stage_cache.hpp"

namespace orvane_builder::image_build {

using layer_cache::CachePointRule;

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

  void set_cache_point_rule(CachePointRule rule) {
    cache_.set_cache_point_rule(std::move(rule));
  }

  // On failure every working container and intermediate image this build
  // made is removed before the error returns; cache entries stay.
  Result<BuildResult> run();

 private:
  // The cache keys of a stage: keys[0] for its start, keys[j + 1] for the
  // state after instruction j, as far as keys can be made (up to the first
  // step that reads what no key captures); states[j] is the state that
  // instruction j starts from.
  // reads[j]: the stages' images (or, for stages with a complete key, their
  // key names) that instruction j reads.
  struct StageKeys {
    std::vector<std::string> keys;
    std::vector<StageState> states;
    std::vector<std::vector<std::string>> reads;
  };
  // A stage's keys made before any stage is built, and, once looked up,
  // where it resumes from the cache (`cached`, as cached_prefix gives it).
  struct PlannedKeys {
    StageKeys keys;
    bool looked_up = false;
    std::optional<std::size_t> cached{};
    std::string cached_image{};
  };
  // One stage being built: what its thread alone touches.
  struct StageRun {
    const dockerfile::Stage& stage;
    std::size_t position = 0;  // in the events: built stages, counted
    bool last = false;
    // A later stage builds FROM or mounts this one, so it is committed; a
    // stage that is only copied from stays a working container.
    bool needs_image = false;
    // A later stage copies from it: a committed one keeps its container,
    // through which the copies read their owners.
    bool copied_from = false;
    // The build's scope, with the stages finished before this one.
    BuildScope scope;
    std::chrono::steady_clock::time_point step_started{};
    // Every stage that reads it comes from the cache: it is shown as
    // cached and nothing of it is built.
    bool covered = false;
    // The time its steps took since its last cache point.
    std::chrono::milliseconds unsaved{0};
    // A working container made from its base ahead of the stage.
    std::optional<std::string> early_container{};
  };

  Result<BuildResult> run_build();
  // Once the storage's directories are known: removes what builds killed
  // outright left behind and keeps this build's record, before the build
  // makes anything.
  void open_record();
  Result<void> prepare_scope(const dockerfile::Dockerfile& file);
  // With the cache on: the keys of every needed stage that can be keyed
  // before anything is built, then, from the target down, which stages
  // the cache covers (covered_).
  void plan_keys(const dockerfile::Dockerfile& file, const StageGraph& graph);
  // The cache lookup of `keys` for `stage`, under the cache's lock.
  void look_up(const dockerfile::Stage& stage, PlannedKeys& planned);
  StageRun stage_run(const dockerfile::Dockerfile& file,
                     const StageGraph& graph, std::size_t index,
                     std::size_t position) const;
  // The needed stages on threads, each as soon as its inputs are done.
  Result<void> build_at_once(const dockerfile::Dockerfile& file,
                             const StageGraph& graph);
  // Whether the target's working container can be made while the stages
  // it reads are built: its base is no stage, the cache will not resume
  // it, and it reads at least one stage.
  bool target_made_early(const StageGraph& graph) const;
  // That container, from a local base without ONBUILD triggers (a pull or
  // triggers are left to the stage itself); nullopt when none was made.
  std::optional<std::string> make_target_container(const dockerfile::Stage& stage);
  // Resolves the base; its ONBUILD triggers become the stage's first steps.
  Result<void> build_stage(StageRun& run);
  Result<void> build_stage_on(StageRun& run, StageBase base);
  // A base not in local storage: pulled, then inspected as a local image.
  Result<StageBase> pulled_base(const StageBase& base);
  // A copy of `base` without its triggers, for `buildah from`, which would
  // run them itself; removed at clean-up.
  Result<std::string> trigger_free_copy(const StageRun& run,
                                        const StageBase& base);
  // The stage's base for the displays, with the build arguments expanded.
  std::string shown_base(const dockerfile::Stage& stage) const;
  // The events of one step, with the counts the displays show; the
  // structural form goes to the debug log.
  void emit_started(StageRun& run, std::size_t index,
                    const dockerfile::Instruction& instruction);
  void emit_complete(const StageRun& run, std::size_t index, bool cached);
  // `by_name`: an image name, which the pull policy governs. `platform`:
  // another platform than the host's, whose image is local.
  Result<std::string> create_container(
      const dockerfile::Stage& stage, const std::string& image,
      bool by_name = false,
      const std::optional<std::string>& platform = std::nullopt);
  // Applies the pull policy to an image a step reads by name (COPY --from,
  // RUN --mount=from), once per build.
  Result<void> pull_outside_image(const std::string& name);
  // Gives what a COPY --from put in `container` its owners in the source;
  // `directory`: whether it copied one directory, when the source was read.
  Result<void> keep_owners(const PlannedStep::KeptOwners& kept,
                           const std::string& container, bool& directory);
  // Calls `read` with the root of a held container that has the files of
  // `name` (a container or an image); false when buildah cannot mount one.
  // The directory of a cache mount that starts as a stage's files, copied
  // on first use.
  Result<std::string> seeded_cache(const SeededMount& mount);
  // A new copy of the files `mount` starts as.
  Result<SeededCache> seed_copy(const SeededMount& mount);
  Result<bool> read_files_of(
      const std::string& name,
      const std::function<Result<void>(const std::filesystem::path&)>& read);
  // `command` with the registry options for `reference` after its
  // subcommand.
  Result<buildah::BuildahCommand> with_registry(buildah::BuildahCommand command,
                                                const std::string& reference);

  bool cache_enabled() const { return !settings_.no_cache; }
  // Steps that read an earlier stage name it in their keys by that stage's
  // key (key_name) when it has a complete one, else by its image or
  // container. A stage with a complete chain gets its key name here.
  StageKeys stage_keys(StageRun& run, const StageState& start,
                       const std::string& base_id);
  void emit_cached(StageRun& run, std::size_t count);

  // Runs the instructions from `first` on; `prelude` holds config commands
  // that must reach the container before them.
  Result<void> run_steps(StageRun& run, std::size_t first, StageState& state,
                         std::vector<buildah::BuildahCommand> prelude,
                         const StageKeys& keys);
  // One step on its own, with streamed output. `started`: its
  // InstructionStarted is already out.
  Result<void> run_step(StageRun& run,
                        const dockerfile::Instruction& instruction,
                        const PlannedStep& planned, std::size_t index,
                        bool started);
  // Puts the stage's own volumes into the configuration of `container`
  // before a commit, or (`on` false) takes them out again for the steps
  // after it.
  Result<void> configure_volumes(const std::string& container,
                                 const std::vector<std::string>& volumes,
                                 bool on);
  // run_step without the error's place.
  Result<void> execute_step(StageRun& run,
                            const dockerfile::Instruction& instruction,
                            const PlannedStep& planned, std::size_t index,
                            bool started);
  // Gives the `buildah run` of `container` its user `userspec` as
  // "UID:GID" where that spares buildah its account lookups.
  void name_run_user(buildah::BuildahCommand& command,
                     const std::string& container, const std::string& userspec);
  // `error` at the line of `instruction` in the Dockerfile.
  // An error of a step of `stage`, placed at its line.
  BuildError placed(BuildError error, const dockerfile::Stage& stage,
                    const dockerfile::Instruction& instruction) const;
  // An error of the stage's base, placed at its FROM.
  BuildError placed(BuildError error, const dockerfile::Stage& stage) const;
  // Carries out the step's local copy in the container's mounted root;
  // nullopt when buildah must copy.
  Result<std::optional<CopiedHere>> copy_here(
      const std::string& container, const PlannedStep& planned,
      std::size_t index, const dockerfile::Instruction& instruction);
  // A config call left for after the RUN or COPY steps that follow its
  // steps: a run gets what it would have set as options instead.
  struct DeferredConfig {
    buildah::BuildahCommand config;
    std::vector<std::string> run_options;
  };
  // Metadata-only steps `first` to `first + steps.size()` with one config
  // call, falling back to one step at a time when that call fails. With
  // `may_defer` (a RUN or COPY comes next), a call that the steps ahead
  // can do without is not made but handed back.
  Result<std::optional<DeferredConfig>> run_batch(
      StageRun& run, std::size_t first, const std::vector<PlannedStep>& steps,
      const std::vector<buildah::BuildahCommand>& prelude, bool may_defer);
  Result<void> run_checked(
      const std::vector<buildah::BuildahCommand>& commands);
  enum class Container { remove, keep };
  // Commits `container` as `name`; the image identifier. `written`, if
  // given, is told the identifier as soon as buildah prints it: the image
  // is stored then, while buildah may still be removing the container.
  Result<std::string> commit(
      const std::string& container, const std::string& name, Container after,
      const std::function<void(const std::string&)>& written = {});
  // Gives `image` the further `names`, holding the storage's names lock.
  Result<void> tag_image(const std::string& image,
                         const std::vector<std::string>& names);
  // Commits `container` as the cache entry of `key`, holding the key's
  // storage lock. When another process has made that entry meanwhile, its
  // image serves and nothing is committed (a second commit would take the
  // name and leave the first image without one).
  // The error for a failed `what` when the storage has run out of space
  // (buildah said so, or less than 4 MiB is free); nullopt otherwise.
  std::optional<BuildError> out_of_space(const std::string& what,
                                         std::string_view output);
  Result<std::string> commit_entry(const std::string& container,
                                   const std::string& key, Container after);
  Result<void> finish_stage(const StageRun& run, const StageState& state,
                            const StageKeys& keys);
  Result<BuildResult> finish();
  void emit(BuildEvent event);
  // The history entry of a step that ran in `container`; `content`: what
  // a COPY or ADD copied ("file:<digest>"…).
  void add_history(const dockerfile::Instruction& instruction,
                   const StageState& after, std::string_view content);
  // buildah's state file of `container`; nullopt where it is not known.
  std::optional<std::filesystem::path> state_file_of(
      const std::string& container) const;
  // Makes the config call `batch` stands for, with `after` the stage's
  // configuration after it, by writing that state file; false when buildah
  // must make it.
  bool configure_in_state(const std::string& container,
                          const ConfigBatch& batch,
                          const ImageConfig& after) const;
  // Puts the container's entries where its next commit writes them; the
  // layers that commit's image will have, nullopt when unknown.
  std::optional<std::size_t> write_history_of(const std::string& container);
  // The layers of an image the build did not commit itself.
  std::size_t image_layers(const std::string& image);

  BuildSettings settings_;
  // Values of secret-looking build arguments, masked wherever a command of
  // this build is printed.
  std::vector<std::string> secrets_;
  // Fired by the first stage that fails while others run; null with one job.
  std::shared_ptr<buildah::Cancellation> stop_;
  bool at_once_ = false;  // the stages were built on threads
  // By stage index: it has its working container, or has ended. The
  // target's early container waits for its inputs' own, which would
  // otherwise compete with it for the storage.
  std::mutex progress_mutex_;
  std::condition_variable progressed_;
  std::vector<bool> has_container_;
  void container_made(std::size_t index);
  std::shared_ptr<buildah::CommandRunner> runner_;
  // Removes what the build made, also after an interrupt has stopped runner_.
  std::shared_ptr<buildah::CommandRunner> cleanup_runner_;
  std::optional<EventSender> events_;
  SourceLoader loader_;
  std::mutex registry_mutex_;  // registry_ makes its auth file on first use
  RegistryAccess registry_;

  std::chrono::steady_clock::time_point start_;
  std::string build_id_;
  // Holds the build's files on the host; none when it could not be made.
  std::optional<OwnedDirectory> temp_root_;
  std::filesystem::path temp_parent() const {
    return temp_root_ ? std::filesystem::path(temp_root_->path())
                      : std::filesystem::path();
  }
  EmptyDir empty_dir_;
  BuildScope scope_;
  StageBases bases_;
  // The storage's directories for the records (buildah info), asked while
  // the build starts.
  struct StoragePlaces {
    std::optional<std::filesystem::path> records;
    std::optional<std::filesystem::path> graph_root;
  };
  std::future<StoragePlaces> storage_;
  // Stages built at once take turns with the cache, and hold this lock
  // only around its calls.
  std::mutex cache_mutex_;
  // Under cache_mutex_: stage name, lower-case name and index → the stage
  // index and its key name, for stages whose chain of keys is complete.
  std::map<std::string, std::pair<std::size_t, std::string>> key_names_;
  // By stage index, written before any stage starts.
  std::vector<std::optional<PlannedKeys>> planned_;
  std::vector<bool> covered_;
  // By stage index: its base as plan_keys resolved it, used up by the
  // stage, so that a base missing from local storage is asked about once.
  std::vector<std::optional<Result<StageBase>>> bases_resolved_;
  // Cache mounts that start as a stage's files, by stage, path and id;
  // removed with the build.
  std::mutex seeded_mutex_;
  std::map<std::string, SeededCache> seeded_caches_;
  // The runner as given is shared with the other builds of a pipeline:
  // their cache names are claimed together.
  layer_cache::StageCache cache_;
  // The registries of --cache-from and --cache-to; null without them.
  std::shared_ptr<layer_cache::RegistryCache> registry_cache_;
  // Held while run() runs: what is left of it then is removed.
  std::optional<BuildResources> resources_;
  // Images read by name whose pull policy is applied already; held while
  // one is pulled, so that no stage reads it half pulled.
  std::mutex pull_mutex_;
  std::set<std::string> pulled_outside_;
  // The last stage: a container still to be committed (under the cache key
  // when there is one), or an image taken from the cache. Only the target
  // sets them, and every other stage has ended before it starts.
  std::optional<std::string> final_container_;
  std::optional<std::string> final_key_;
  std::optional<std::string> final_image_;
  // History entries by working container, since the image it started from.
  std::mutex history_mutex_;
  std::map<std::string, std::vector<HistoryEntry>> history_;
  std::map<std::string, std::size_t> last_lines_;  // of the last entry
  std::map<std::string, std::size_t> committed_layers_;  // by image id
  std::size_t stage_count_ = 1;  // stages this build runs
};

}  // namespace orvane_builder::image_build
