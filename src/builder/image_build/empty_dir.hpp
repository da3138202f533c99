#pragma once

// An empty host directory, created on first use and removed with the object.
// Copying it into a container creates a directory there (WORKDIR) without
// running anything inside the image, which may have no shell at all.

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
  // first call. Fails with IoError.
  Result<std::string> path();
  // The directory if path() has made it.
  const std::optional<std::string>& made() const { return path_; }

 private:
  std::optional<std::string> path_;
};

}  // namespace orvane_builder::image_build
