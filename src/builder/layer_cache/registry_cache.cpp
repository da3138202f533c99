/*
 * Shares layer cache entries through registries. fetch tries each source repository in order and
 * pulls `repository:key`. Under the key's lock, it either reuses an entry another process already
 * named locally or tags the pulled image with the local cache name, and the pulled name is removed
 * in both cases. made collects the keys this build committed, and publish pushes them to the
 * destination. down reads and updates an unreachable-registry record through the shared runner,
 * and missed_ remembers keys that no source had.
 */
#include "builder/layer_cache/registry_cache.hpp"

#include <algorithm>

#include "builder/buildah/registry.hpp"
#include "builder/buildah/storage_lock.hpp"
#include "builder/layer_cache/layer_cache.hpp"
#include "builder/log.hpp"
#include "builder/text.hpp"

namespace orvane_builder::layer_cache {
namespace {

using buildah::BuildahCommand;

// Trailing slashes are dropped so that "host/cache/" and "abc" become "host/cache:abc" and not
// "host/cache/:abc".
std::string at(const std::string& repository, const std::string& key) {
  std::string base = repository;
  while (!base.empty() && base.back() == '/') {
    base.pop_back();
  }
  return base + ":" + key;
}

// Keys are long; logs show their start.
std::string short_key(const std::string& key) { return key.substr(0, 12); }

}  // namespace

RegistryCache::RegistryCache(std::shared_ptr<buildah::CommandRunner> runner,
                             std::vector<std::string> from,
                             std::optional<std::string> to,
                             std::shared_ptr<buildah::CommandRunner> shared)
    : runner_(std::move(runner)),
      shared_(shared ? std::move(shared) : runner_),
      from_(std::move(from)),
      to_(std::move(to)) {}

bool RegistryCache::down(const std::string& repository,
                         const std::optional<std::string>& error) {
  const std::string registry = buildah::registry_of(repository);
  // With no error to judge, this only asks whether the registry was marked before.
  if (!error) {
    return buildah::known_unreachable(shared_, registry);
  }
  // Failures that do not mean unreachable, such as a tag that does not exist, are ordinary misses
  // and record nothing.
  if (!buildah::is_unreachable(*error)) {
    return false;
  }
  // The warning is printed only when mark_unreachable returns true, which keeps it to one report
  // per registry.
  if (buildah::mark_unreachable(shared_, registry)) {
    log::warn(log::kBuilder, "Registry " + registry +
                                 " of the registry cache cannot be reached; "
                                 "it is not asked again: " +
                                 *error);
  }
  return true;
}

Result<std::optional<std::string>> RegistryCache::fetch(
    const std::string& key) {
  // With no sources, or with a key that already missed, no buildah command runs at all.
  if (from_.empty() || missed_.contains(key)) {
    return std::nullopt;
  }
  for (const auto& repository : from_) {
    if (down(repository)) {
      continue;
    }
    const std::string remote = at(repository, key);
    ORVANE_TRY_ASSIGN(
        const auto pulled,
        runner_->execute(
            buildah::with_retries("pull").arg("--quiet").arg(remote)));
    // An unreachable repository is skipped quietly after down's one warning; any other pull
    // failure is a miss in this repository, and the loop tries the next one.
    if (!pulled.success()) {
      if (down(repository,
               std::string(text::trim_ascii(pulled.stderr_text)))) {
        continue;
      }
      log::debug(log::kBuilder, "No cache entry " + short_key(key) + " in " +
                                    repository);
      continue;
    }
    // `pull --quiet` prints the image identifier.
    const std::string id(text::trim_ascii(pulled.stdout_text));
    // Another process may have made or pulled the entry meanwhile: naming
    // this image too would take the name from that one.
    const auto directory = runner_->lock_directory();
    // The key's lock is held across the inspect and the tag, so another process cannot name the
    // same key between the check and the naming.
    ORVANE_TRY_ASSIGN(auto entry_lock,
                      buildah::StorageLock::acquire(
                          directory, buildah::cache_key_lock(key)));
    ORVANE_TRY_ASSIGN(const auto stored,
                      runner_->execute(BuildahCommand("inspect")
                                           .arg("--type")
                                           .arg("image")
                                           .arg(cache_image_name(key))));
    ORVANE_TRY_ASSIGN(const auto names_lock, buildah::StorageLock::acquire(
                                                 directory, buildah::kNamesLock));
    // If the cache name already resolves, that image is kept and its identifier is returned
    // instead of the pulled one; the pulled name is then dropped.
    if (stored.success()) {
      if (auto stored_id = inspected_image_id(stored.stdout_text)) {
        (void)runner_->execute(BuildahCommand("rmi").arg(remote));
        return stored_id;
      }
    }
    // By identifier: another process may remove the pulled name first.
    ORVANE_TRY_VOID(entry_lock.mark_named());
    ORVANE_TRY_ASSIGN(
        const auto named,
        runner_->execute(
            BuildahCommand("tag").arg(id).arg(cache_image_name(key))));
    // The pulled name served only to fetch it.
    (void)runner_->execute(BuildahCommand("rmi").arg(remote));
    // When the tag fails, the key is not cached from this repository, and the next one is tried.
    if (!named.success()) {
      log::warn(log::kBuilder, "Cache entry " + short_key(key) + " from " +
                                   repository + " could not be named: " +
                                   std::string(text::trim_ascii(
                                       named.stderr_text)));
      continue;
    }
    log::info(log::kBuilder, "Cache entry " + short_key(key) +
                                 " pulled from the registry cache " +
                                 repository);
    return id;
  }
  // This is reached only when every repository missed, was down or could not be named; this object
  // never asks for the key again.
  missed_.insert(key);
  return std::nullopt;
}

void RegistryCache::made(const std::string& key) {
  // Keys are recorded only when there is a destination, once each, in the order they were made.
  if (to_ && std::find(made_.begin(), made_.end(), key) == made_.end()) {
    made_.push_back(key);
  }
}

Result<void> RegistryCache::publish() {
  if (!to_) {
    return {};
  }
  for (const auto& key : made_) {
    // down is checked before each push, so once a push finds the destination unreachable, the
    // remaining keys are skipped.
    if (down(*to_)) {
      break;
    }
    const std::string remote = at(*to_, key);
    ORVANE_TRY_ASSIGN(const auto pushed,
                      runner_->execute(buildah::with_retries("push")
                                           .arg("--quiet")
                                           .arg(cache_image_name(key))
                                           .arg("docker://" + remote)));
    if (pushed.success()) {
      log::info(log::kBuilder, "Cache entry " + short_key(key) +
                                   " pushed to the registry cache " + *to_);
    } else {
      const std::string error(text::trim_ascii(pushed.stderr_text));
      // Unreachable failures are already reported by down; only the other failures warn here.
      if (!down(*to_, error)) {
        log::warn(log::kBuilder, "Cache entry " + short_key(key) +
                                     " could not be pushed to " + *to_ + ": " +
                                     error);
      }
    }
  }
  // The list is cleared even when the loop broke early, so a later publish does not push these
  // keys again.
  made_.clear();
  return {};
}

}  // namespace orvane_builder::layer_cache
