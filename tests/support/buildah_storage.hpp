#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace orvane_test {

// A throw-away buildah storage for the life of the object: a storage.conf
// (vfs, graphroot and runroot in a temporary directory) named by
// CONTAINERS_STORAGE_CONF, plus STORAGE_DRIVER=vfs and
// BUILDAH_ISOLATION=chroot, set in this process's environment so that every
// child inherits them. The previous values come back afterwards. Never
// touches the machine's own storage.
class IsolatedBuildahStorage {
 public:
  IsolatedBuildahStorage();
  ~IsolatedBuildahStorage();
  IsolatedBuildahStorage(const IsolatedBuildahStorage&) = delete;
  IsolatedBuildahStorage& operator=(const IsolatedBuildahStorage&) = delete;

  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::optional<std::string> saved_[3];
};

// The installed buildah, if any (tests that need it skip without it).
std::optional<std::filesystem::path> installed_buildah();

}  // namespace orvane_test
