#pragma once

// How buildah reaches registries for pulls and pushes: an auth file, user
// credentials, TLS verification and a certificate directory. Credentials
// never go on a command line, where `ps` would show them: they are written
// (0600) into an auth file in a private directory (0700) of this process,
// with an entry for each registry a command is about to reach, and the
// directory is removed with the object.

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "builder/error.hpp"

namespace orvane_builder::image_build {

struct RegistrySettings {
  std::optional<std::string> authfile;
  std::optional<std::string> creds;  // USER[:PASSWORD]
  std::optional<bool> tls_verify;
  std::optional<std::string> cert_dir;
  bool empty() const {
    return !authfile && !creds && !tls_verify && !cert_dir;
  }
  friend bool operator==(const RegistrySettings&,
                         const RegistrySettings&) = default;
};

// The registry host of an image reference as buildah resolves it:
// docker.io for a short name.
std::string registry_host(std::string_view reference);

class RegistryAccess {
 public:
  explicit RegistryAccess(RegistrySettings settings);
  ~RegistryAccess();
  RegistryAccess(const RegistryAccess&) = delete;
  RegistryAccess& operator=(const RegistryAccess&) = delete;

  // Options for a buildah from, pull or push of `reference`.
  Result<std::vector<std::string>> options_for(std::string_view reference);
  // The password of the credentials, to be masked wherever text is shown.
  std::optional<std::string> password() const;

 private:
  Result<std::string> auth_file_with(const std::string& host);

  RegistrySettings settings_;
  std::mutex mutex_;
  std::optional<std::filesystem::path> dir_;
  std::set<std::string> hosts_;
};

}  // namespace orvane_builder::image_build
