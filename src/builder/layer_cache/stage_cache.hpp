#pragma once

// The layer cache as one build uses it: the chain of keys of a stage, where
// a stage may resume from the cache, and when a cache point pays. The index
// of cache images is read on first use, so a build that makes no key never
// lists images.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "builder/buildah/command.hpp"
#include "builder/buildah/runner.hpp"
#include "builder/buildah/storage_lock.hpp"
#include "builder/dockerfile/instruction.hpp"
#include "builder/error.hpp"
#include "builder/layer_cache/ignore_rules.hpp"
#include "builder/layer_cache/layer_cache.hpp"
#include "builder/layer_cache/registry_cache.hpp"
#include "builder/layer_cache/step_reads.hpp"

namespace orvane_builder::layer_cache {

// Whether to commit a cache point after steps that took `work` since the
// last one, when a commit took `commit_cost`; worth_a_cache_point by default.
using CachePointRule = std::function<bool(
    std::chrono::milliseconds work, std::chrono::milliseconds commit_cost)>;

// The identifier of a local image by the name a step reads it under;
// nullopt when it is not in local storage or cannot be inspected.
using LocalImageId =
    std::function<std::optional<std::string>(const std::string& name)>;

class StageCache {
 public:
  // `runner` lists the cache images; builds sharing `claims` claim cache
  // names together (claim_cache_key). `format` is that of the commits.
  StageCache(std::shared_ptr<buildah::CommandRunner> runner,
             std::shared_ptr<buildah::CommandRunner> claims,
             std::optional<std::string> format, LocalImageId local_image_id);

  // Where COPY and ADD read from, and the ignore file they honour. A
  // readable ignore file takes part in their keys; an unreadable one keeps
  // them out of the cache.
  void set_context(std::filesystem::path context, char escape,
                   const std::optional<std::filesystem::path>& ignore_file);

  // Where keys missing from local storage are looked up, and the entries
  // this build makes are recorded for pushing.
  void set_registry_cache(std::shared_ptr<RegistryCache> registry) {
    registry_ = std::move(registry);
  }

  // Images read by name (COPY --from an image) are pulled afresh by every
  // build: what the registry has shows only when the step runs, so such a
  // step gets no key.
  void set_outside_images_pulled(bool pulled) { outside_pulled_ = pulled; }

  // Starts listing the images (the index of cache entries) on a thread of
  // its own while the build goes on; the first lookup takes the listing.
  void prefetch_index();
  // Drops a listing that images removed since may still be in: the first
  // lookup lists again.
  void relist();

  void set_cache_point_rule(CachePointRule rule) {
    cache_point_rule_ = std::move(rule);
  }

  // One step as its key sees it.
  struct Step {
    const dockerfile::Instruction* instruction = nullptr;
    KeyState before;
    std::vector<buildah::BuildahCommand> commands;
    StepReads reads;
    std::string empty_dir;  // the build's empty directory, once made
  };
  // Gives step j of a stage, or nullopt where no key can be made from j on
  // (a step that cannot be planned fails when it runs).
  using NextStep = std::function<std::optional<Step>(std::size_t j)>;

  // The keys of a stage: keys[0] for its start, keys[j + 1] for the state
  // after instruction j, up to the first step whose reads no key captures.
  // `commit_extras`: what else shapes the stage's commits (KeyScope).
  std::vector<std::string> stage_keys(std::string_view base_image_id,
                                      const KeyState& start,
                                      const NextStep& next,
                                      std::string commit_extras = {});

  // How far into `stage` a build may resume from a cache point: `buildah
  // from` runs the ONBUILD triggers of an image, which the Docker format
  // keeps, so never past a step that set one.
  std::size_t resume_limit(const dockerfile::Stage& stage) const;

  // The position of the longest cached run: the stage resumes at that
  // instruction from the cache image of keys[position], or is taken whole
  // when it is `count`. Resuming is only allowed up to `limit`.
  std::optional<std::size_t> cached_prefix(const std::vector<std::string>& keys,
                                           std::size_t count,
                                           std::size_t limit);

  // The cache image of `key`; null when there is none.
  const std::string* find(const std::string& key);
  void insert(const std::string& key, const std::string& image_id);
  // True the first time the builds sharing the claims ask for `key`.
  bool claim(const std::string& key);

  // The lock on the cache entry of `key` that every process using the
  // storage takes before naming an image with it.
  Result<buildah::StorageLock> lock(const std::string& key);
  // The image that now carries the cache name of `key` in storage, which
  // another process may have made since the index was read; nullopt when
  // none does. Ask it with the key's lock, `held`, which tells whether the
  // question needs buildah: not when the listing showed no such entry and
  // no process has marked the lock since (every one marks it before it
  // names an image under it: StorageLock::mark_named).
  Result<std::optional<std::string>> stored(const std::string& key,
                                            const buildah::StorageLock& held);

  // Whether a cache point pays after `work` since the last one.
  bool worth_a_point(std::chrono::milliseconds work) const {
    return cache_point_rule_(work, commit_cost_);
  }
  // What the last commit took, the estimate for the next one.
  void commit_took(std::chrono::milliseconds cost) { commit_cost_ = cost; }

 private:
  std::optional<std::string> reads_digest(const StepReads& reads);
  CacheIndex& index();

  std::shared_ptr<buildah::CommandRunner> runner_;
  std::shared_ptr<buildah::CommandRunner> claims_;
  std::optional<std::string> format_;
  LocalImageId local_image_id_;
  CachePointRule cache_point_rule_ = worth_a_cache_point;
  std::chrono::milliseconds commit_cost_ = kFirstCommitEstimate;

  std::filesystem::path context_;
  char escape_ = '\\';
  std::optional<IgnoreRules> ignore_rules_;
  std::string ignore_digest_;  // empty: no ignore file, or unreadable
  bool ignore_unreadable_ = false;
  std::optional<CacheIndex> index_;  // read on first use
  std::future<Result<buildah::CommandOutput>> listing_;  // prefetch_index
  std::shared_ptr<RegistryCache> registry_;
  bool outside_pulled_ = false;
};

}  // namespace orvane_builder::layer_cache
