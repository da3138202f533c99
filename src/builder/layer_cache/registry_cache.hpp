#pragma once

// Layer cache entries shared through registries, so that builds on other
// machines (or in fresh storages) reuse each other's steps. An entry is the
// image of the local cache entry (kCacheRepository:key) pushed to
// REGISTRY/REPO:key: the tag is the key itself. Local storage stays the
// first cache; a registry is asked only for keys it does not hold, and
// only what hits is pulled.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "builder/buildah/runner.hpp"
#include "builder/error.hpp"

namespace orvane_builder::layer_cache {

class RegistryCache {
 public:
  // `from`: repositories to look missing steps up in, in order; `to`: where
  // the entries a build makes are pushed. The builds sharing `shared` (by
  // default `runner`) share what they find unreachable: such a registry is
  // reported once and not asked again.
  RegistryCache(std::shared_ptr<buildah::CommandRunner> runner,
                std::vector<std::string> from, std::optional<std::string> to,
                std::shared_ptr<buildah::CommandRunner> shared = nullptr);

  bool reads() const { return !from_.empty(); }

  // The entry of `key` from the first repository holding it, pulled and
  // named as a local cache entry: its image identifier. nullopt on a miss
  // (a registry that cannot be reached, once buildah's retries are spent,
  // is a miss too, with a warning); each key is asked once. Fails only when
  // interrupted.
  Result<std::optional<std::string>> fetch(const std::string& key);

  // A cache entry this build made, pushed by publish().
  void made(const std::string& key);

  // Pushes every entry made to `to`, retried by buildah. A push that fails
  // is a warning: the cache is an optimisation. Fails only when
  // interrupted.
  Result<void> publish();

 private:
  // Whether `repository` is known to be down; if `error` says it cannot
  // be reached, records that and warns the first time.
  bool down(const std::string& repository,
            const std::optional<std::string>& error = std::nullopt);

  std::shared_ptr<buildah::CommandRunner> runner_;
  std::shared_ptr<buildah::CommandRunner> shared_;
  std::vector<std::string> from_;
  std::optional<std::string> to_;
  std::set<std::string> missed_;
  std::vector<std::string> made_;
};

}  // namespace orvane_builder::layer_cache
