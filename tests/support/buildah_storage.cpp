/*
 * Points buildah at a private vfs storage for one object's life. The constructor writes
 * storage.conf into its TempDir and sets three environment variables, saving any earlier value
 * into the matching slot of saved_. The destructor then restores or unsets each variable by the
 * same index. installed_buildah checks three fixed paths for an executable buildah.
 */
#include "support/buildah_storage.hpp"

#include <unistd.h>

#include <cstdlib>

namespace orvane_test {
namespace {

// Index i here pairs with values[i] in the constructor and with saved_[i], so the three arrays
// must keep the same order.
constexpr const char* kVariables[] = {"CONTAINERS_STORAGE_CONF",
                                      "STORAGE_DRIVER", "BUILDAH_ISOLATION"};

}  // namespace

IsolatedBuildahStorage::IsolatedBuildahStorage() {
  const auto conf = dir_.write("storage.conf",
                               "[storage]\n"
                               "driver = \"vfs\"\n"
                               "graphroot = \"" +
                                   (dir_.path() / "root").string() +
                                   "\"\n"
                                   "runroot = \"" +
                                   (dir_.path() / "run").string() + "\"\n");
  const std::string values[] = {conf.string(), "vfs", "chroot"};
  for (int i = 0; i < 3; ++i) {
    // An unset variable leaves saved_[i] empty, so the destructor unsets it rather than setting it
    // to an empty string.
    if (const char* old = std::getenv(kVariables[i])) {
      saved_[i] = old;
    }
    ::setenv(kVariables[i], values[i].c_str(), 1);
  }
}

IsolatedBuildahStorage::~IsolatedBuildahStorage() {
  for (int i = 0; i < 3; ++i) {
    if (saved_[i]) {
      ::setenv(kVariables[i], saved_[i]->c_str(), 1);
    } else {
      ::unsetenv(kVariables[i]);
    }
  }
}

std::optional<std::filesystem::path> installed_buildah() {
  for (const char* candidate :
       {"/usr/bin/buildah", "/usr/local/bin/buildah", "/bin/buildah"}) {
    // The first executable path in list order wins, and PATH is not searched.
    if (::access(candidate, X_OK) == 0) {
      return std::filesystem::path(candidate);
    }
  }
  return std::nullopt;
}

}  // namespace orvane_test
