#pragma once

// RUN --mount=type=cache,from=<stage|image>: a cache directory that starts
// as the files of a stage or image. buildah run only knows empty caches, so
// the step gets a private copy of those files, bound read-write, which the
// build's later steps mounting the same cache share.
// RUN --mount=type=bind,rw: writes that the step may make and that are then
// thrown away. buildah binds read-write straight through to the source (the
// build context, or an image's own layer), so the step gets a copy of its
// own instead.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "builder/buildah/command.hpp"
#include "builder/error.hpp"
#include "builder/file_io.hpp"

namespace orvane_builder::image_build {

struct SeededMount {
  // The stage's container or image the files come from; nullopt: the
  // host directory `source` itself (a directory build context).
  std::optional<std::string> from;
  std::string source;  // absolute: in `from`'s root, or on the host
  std::string target;
  bool readonly = false;
  std::string id;  // the cache's id: its target unless given
  bool per_step = false;  // a bind's copy: fresh for each step
};

// Names the copies in a step's commands until they exist, so that cache
// keys do not hold a temporary path.
inline constexpr std::string_view kSeededPlaceholder = "<seeded-mount>";

// The names in the open directory `dir` but "." and "..", or the errno of
// the failure.
std::expected<std::vector<std::string>, int> directory_names(int dir);

// Copies what the directory `from` holds into the directory `to`, with
// owners, modes and links; `shown` names the copy in errors.
Result<void> copy_directory_contents(int from, int to, const std::string& shown);

// The buildah run option that binds copy `index` of the step at the
// mount's target.
std::string seeded_mount_option(const SeededMount& mount, std::size_t index);

// `command` with the placeholder of copy i replaced by directories[i].
buildah::BuildahCommand resolve_seeded(
    buildah::BuildahCommand command,
    const std::vector<std::string>& directories);

// One cache's files: a private directory under the temporary directory,
// removed with the object. The steps of a build that mount the same cache
// share it, as they would share a cache directory.
class SeededCache {
 public:
  // A copy of `source` (absolute, resolved inside `root`), a directory
  // with its owners, modes and links, or one file, in a new directory under
  // `parent` (default: the temporary directory). A missing source is an
  // error naming it.
  // `purpose` ends the error's text: "copying /x for <purpose>".
  static Result<SeededCache> copy(const std::filesystem::path& root,
                                  const std::string& source,
                                  const std::filesystem::path& parent = {},
                                  std::string_view purpose = "a cache mount");

  // Mounted at the step's target: a directory, or the one file.
  std::string files() const { return directory_.path() + "/files"; }

 private:
  explicit SeededCache(std::string directory)
      : directory_(std::move(directory)) {}
  OwnedDirectory directory_;
};

}  // namespace orvane_builder::image_build
