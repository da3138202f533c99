/*
 * Takes the named exclusive locks that StorageLock declares. With a directory, acquire opens or
 * creates `<name>.lock` there and blocks in flock until it holds the file. Without one, it locks a
 * per-name mutex that lasts for the life of the process. With a file, mark_named writes a one-byte
 * mark, clear_mark truncates it and ever_named reads it from the file size, so every process
 * opening that file sees it. Moves hand over both the descriptor and the mutex lock; release, run
 * on destruction and before a move assignment, closes the one and unlocks the other.
 */
#include "builder/buildah/storage_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <system_error>
#include <utility>

namespace orvane_builder::buildah {
namespace {

namespace fs = std::filesystem;

// Hands out one mutex per name, made on first use and never erased, so every thread asking for one
// name gets the same object. `guard` serializes the lookup, and std::less<> lets the map be
// searched with a string_view.
std::mutex& local_mutex(std::string_view name) {
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::mutex>, std::less<>>
      mutexes;
  const std::lock_guard lock(guard);
  auto found = mutexes.find(name);
  if (found == mutexes.end()) {
    found = mutexes.emplace(std::string(name), std::make_unique<std::mutex>())
                .first;
  }
  return *found->second;
}

// The message gives the lock file's path, then the OS text for `error`.
CacheError lock_error(const fs::path& path, int error) {
  return CacheError{"Cannot lock " + path.string() + ": " +
                    OsError::from_errno(error).message};
}

}  // namespace

Result<StorageLock> StorageLock::acquire(
    const std::optional<fs::path>& directory, std::string_view name) {
  StorageLock lock;
  // Process-only lock: fd_ stays -1, so mark_named and clear_mark do nothing and ever_named
  // answers true.
  if (!directory) {
    lock.local_ = std::unique_lock(local_mutex(name));
    return lock;
  }
  std::error_code ec;
  fs::create_directories(*directory, ec);
  // The path is built before the directory error is checked, so that error also names the lock
  // file.
  const fs::path path = *directory / (std::string(name) + ".lock");
  if (ec) {
    return fail(lock_error(path, ec.value()));
  }
  // O_CLOEXEC keeps children from inheriting the descriptor and with it the lock; O_NOFOLLOW
  // refuses a symlink in the lock file's place.
  lock.fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                    0644);
  if (lock.fd_ < 0) {
    return fail(lock_error(path, errno));
  }
  // The wait is retried only when a signal interrupted it; on any other error the half-made lock
  // is dropped and its descriptor closed.
  while (::flock(lock.fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      return fail(lock_error(path, errno));
    }
  }
  return lock;
}

StorageLock::StorageLock(StorageLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), local_(std::move(other.local_)) {}

StorageLock& StorageLock::operator=(StorageLock&& other) noexcept {
  if (this != &other) {
    // The lock this object already holds is let go before it takes over the other's.
    release();
    fd_ = std::exchange(other.fd_, -1);
    local_ = std::move(other.local_);
  }
  return *this;
}

StorageLock::~StorageLock() { release(); }

Result<void> StorageLock::mark_named() {
  if (fd_ < 0) {
    return {};
  }
  // One byte at the start: the size says it, however often it is written.
  ssize_t written = -1;
  do {
    written = ::pwrite(fd_, "n", 1, 0);
  } while (written < 0 && errno == EINTR);
  // A short write that set no errno is reported as EIO.
  if (written != 1) {
    return fail(CacheError{"Cannot mark a cache lock: " +
                           OsError::from_errno(written < 0 ? errno : EIO)
                               .message});
  }
  return {};
}

Result<void> StorageLock::clear_mark() {
  // A zero size is what ever_named reads as unmarked.
  if (fd_ >= 0 && ::ftruncate(fd_, 0) != 0) {
    return fail(CacheError{"Cannot clear a cache lock's mark: " +
                           OsError::from_errno(errno).message});
  }
  return {};
}

bool StorageLock::ever_named() const {
  struct stat status {};
  if (fd_ < 0 || ::fstat(fd_, &status) != 0) {
    return true;
  }
  return status.st_size > 0;
}

void StorageLock::release() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);  // closing the only descriptor drops the flock
    fd_ = -1;
  }
  if (local_.owns_lock()) {
    local_.unlock();
  }
}

// E.g. key `abc` gives `cache-abc`, locked through the file `cache-abc.lock`.
std::string cache_key_lock(std::string_view key) {
  return "cache-" + std::string(key);
}

}  // namespace orvane_builder::buildah
