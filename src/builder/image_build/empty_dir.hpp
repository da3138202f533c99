#pragma once

// An empty host directory, created on first use and removed with the object.
// Copying it into a container creates a directory there (WORKDIR) without
// running anything inside the image, which may have no shell at all.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "builder/error.hpp"

namespace orvane_builder::image_build {

class EmptyDir {
 public:
  EmptyDir() = default;
  ~EmptyDir();
  EmptyDir(const EmptyDir&) = delete;
  EmptyDir& operator=(const EmptyDir&) = delete;

  // The directory (mode 0755), created under the temporary directory on the
  // first call. Fails with IoError. Stages built at once share it.
  Result<std::string> path();
  // Where path() makes it; the temporary directory until set.
  void set_parent(std::filesystem::path parent) {
    const std::lock_guard lock(mutex_);
    parent_ = std::move(parent);
  }
  // The directory if path() has made it.
  std::optional<std::string> made() const {
    const std::lock_guard lock(mutex_);
    return path_;
  }

 private:
  mutable std::mutex mutex_;
  std::filesystem::path parent_;
  std::optional<std::string> path_;
};

}  // namespace orvane_builder::image_build
