#pragma once

// Finding a usable buildah: a fixed list of places, then the search path,
// each candidate asked for its version. Nothing is downloaded or installed;
// when nothing usable is found the error says how to install buildah on this
// distribution. Child processes run one after another, each awaited. The
// version of the buildah last found is remembered with the file's identity,
// so that a build does not wait for `buildah --version` each time.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "builder/error.hpp"

namespace orvane_builder::buildah {

inline constexpr std::string_view kMinBuildahVersion = "1.28.0";

// The files read for installation advice.
struct ReleaseFiles {
  std::filesystem::path os_release = "/etc/os-release";
  std::filesystem::path lsb_release = "/etc/lsb-release";
};

struct BuildahInstallation {
  std::filesystem::path path;  // as it was tried
  std::string version;         // as parse_version returned it
};

// What discovery looks at. Defaults come from this machine
// (from_environment); tests replace them to reach every branch.
struct InstallerOptions {
  // The user's home directory; unknown when empty.
  std::optional<std::filesystem::path> home;
  // When set, the places tried instead of the usual list.
  std::optional<std::vector<std::filesystem::path>> candidates;
  // When set, the PATH that buildah is looked up in instead of PATH.
  std::optional<std::string> search_path;
  ReleaseFiles release_files;
  // A file changed this recently is asked for its version each time: it may
  // change again within its timestamps' granularity, looking the same.
  std::chrono::seconds settled_after{10};

  // HOME if set and not empty, else the account's home directory.
  static InstallerOptions from_environment();
};

// `home_env` if not empty, else `account_home` if not empty, else unknown.
std::optional<std::filesystem::path> choose_home_directory(
    std::optional<std::string_view> home_env,
    std::optional<std::string_view> account_home);

class BuildahInstaller {
 public:
  // Reads the home directory once, here.
  BuildahInstaller();
  explicit BuildahInstaller(InstallerOptions options);

  // home/.orvane/bin, or /usr/local/lib/orvane without a home directory.
  const std::filesystem::path& install_dir() const { return install_dir_; }
  std::string_view min_version() const { return kMinBuildahVersion; }

  // The places tried, in order, without duplicates.
  std::vector<std::filesystem::path> candidate_paths() const;
  // The first candidate (then the search path) that reports a version; the
  // minimum is not checked here.
  std::optional<BuildahInstallation> find_existing() const;
  // Runs `path --version`: BuildahExecutionFailed when it cannot run or
  // exits unsuccessfully, BuildahVersionParse when its output has no
  // version.
  Result<std::string> get_version(
      const std::filesystem::path& path) const;
  // find_existing plus the minimum: BuildahMissing or BuildahTooOld
  // otherwise.
  Result<BuildahInstallation> ensure() const;

 private:
  // get_version, or the version remembered for this very file
  // (home/.orvane/buildah-version), which a successful answer replaces.
  Result<std::string> known_version(const std::filesystem::path& path) const;

  InstallerOptions options_;
  std::filesystem::path install_dir_;
};

// The first executable regular file `name` in `search_path` (else PATH),
// walked here without a shell or `which`; nothing when there is none.
std::optional<std::string> find_in_path(
    std::string_view name,
    const std::optional<std::string>& search_path = std::nullopt);

// The version in `buildah --version` output: the run of letters, digits,
// dots and dashes after the first "version" (any case), which must hold a dot.
Result<std::string> parse_version(std::string_view output);

// Compares dotted numbers; text from the first "-" on is ignored. An
// unreadable `found` is never enough.
bool version_at_least(std::string_view found, std::string_view required);

// How to install buildah here, from os-release, else lsb-release.
std::string install_instructions(const ReleaseFiles& files = {});

}  // namespace orvane_builder::buildah
