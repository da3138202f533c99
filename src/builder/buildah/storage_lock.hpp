#pragma once

// Exclusive locks shared by every process that uses one buildah storage:
// flock(2) on files in a directory next to the storage's run directory
// (CommandRunner::lock_directory). Two builds that reach the same cache
// entry, or name the same image, at the same time take turns. A lock goes
// with its holder, also when the process is killed, and children never
// inherit it.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "builder/error.hpp"

namespace orvane_builder::buildah {

class StorageLock {
 public:
  // Blocks until `name` is locked in `directory` (made when missing).
  // Without a directory the lock holds between the threads of this process
  // only. Fails with CacheError when the lock file cannot be made or locked.
  static Result<StorageLock> acquire(
      const std::optional<std::filesystem::path>& directory,
      std::string_view name);

  StorageLock(StorageLock&& other) noexcept;
  StorageLock& operator=(StorageLock&& other) noexcept;
  StorageLock(const StorageLock&) = delete;
  StorageLock& operator=(const StorageLock&) = delete;
  ~StorageLock();

  // Records in the lock's file, before an image is named under the lock,
  // that one may be: a process that listed the images earlier then knows
  // its listing may be out of date. Fails with CacheError when the file
  // cannot be written.
  Result<void> mark_named();
  // Whether any process has marked this lock's file since it was made or
  // last cleared. True when unknown (a lock of this process only, or a
  // failed fstat).
  bool ever_named() const;
  // Clears the mark, once no image carries the name the lock guards (after
  // its removal, under the lock). Fails with CacheError when it cannot.
  Result<void> clear_mark();

 private:
  StorageLock() = default;
  void release() noexcept;

  int fd_ = -1;
  std::unique_lock<std::mutex> local_;
};

// The lock names used by the layer cache: one per cache key, and one for
// every change of an image's names (buildah tag reads the names and writes
// them back whole, so two at once on one image can lose one).
std::string cache_key_lock(std::string_view key);
inline constexpr std::string_view kNamesLock = "names";

}  // namespace orvane_builder::buildah
