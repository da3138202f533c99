#pragma once

// Image settings written straight into buildah's state file of a working
// container, as `buildah config` would write them: a process (about 20 ms)
// saved for each merged config call. buildah reads the file afresh in every
// later call on the container, and its commit builds the image's
// configuration from it.

#include <filesystem>
#include <string>
#include <vector>

namespace orvane_builder::image_build {

// One setting, as buildah's setter of that name makes it in both the OCI
// and the Docker configuration.
struct ConfigEdit {
  enum class Kind {
    env,      // SetEnv: entries `key=` go, `key=value` is appended
    label,    // SetLabel
    port,     // SetPort: `key` exposed
    cmd,      // SetCmd: `words`, never empty
    workdir,  // SetWorkDir: `value`
    user,     // SetUser: `value`
  };
  Kind kind;
  std::string key;
  std::string value;
  std::vector<std::string> words;

  friend bool operator==(const ConfigEdit&, const ConfigEdit&) = default;
};

// Applies `edits` in order to the state file. False, with the file
// untouched, when the file is not as expected (another buildah); then the
// config call must be made.
bool write_config(const std::filesystem::path& state_file,
                  const std::vector<ConfigEdit>& edits);

}  // namespace orvane_builder::image_build
