/*
 * Creates the shared empty directory lazily under a mutex and removes it in the destructor, where
 * rmdir succeeds only while it is still empty.
 */
#include "builder/image_build/empty_dir.hpp"

#include "builder/file_io.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace orvane_builder::image_build {

EmptyDir::~EmptyDir() {
  if (path_) {
    ::rmdir(path_->c_str());
  }
}

Result<std::string> EmptyDir::path() {
  // The lock makes concurrent first calls create a single directory that later calls return.
  const std::lock_guard lock(mutex_);
  if (path_) {
    return *path_;
  }
  auto made = make_temp_directory("orvane-build-empty", parent_);
  if (!made) {
    return fail(IoError{made.error()});
  }
  const std::string pattern = *made;
  // Never let a restrictive mode reach the directories a copy creates.
  if (::chmod(pattern.c_str(), 0755) != 0) {
    // errno is saved before rmdir can overwrite it.
    const int saved = errno;
    ::rmdir(pattern.c_str());
    return fail(IoError{OsError::from_errno(saved)});
  }
  path_ = pattern;
  return *path_;
}

}  // namespace orvane_builder::image_build
