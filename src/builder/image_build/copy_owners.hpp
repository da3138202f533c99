#pragma once

// buildah 1.28's `copy --from` makes everything it copies root's, while bud,
// like Docker, keeps the owners the files have in the source stage or image.
// After such a copy, this gives each copied entry in the destination the
// owner of its source entry. Both roots are host directories as
// `buildah mount` shows them; each path is resolved inside its own root, and
// no symbolic link leads out of it.

#include <filesystem>
#include <string>
#include <vector>

#include "builder/buildah/process.hpp"
#include "builder/error.hpp"

namespace orvane_builder::image_build {

// Opens `path`, absolute in the container whose root is the directory
// `root`, resolving every link as the container would: never above `root`.
// With `follow_links` false, a link anywhere on the path fails the open.
// Invalid, with errno set, when that fails.
buildah::UniqueFd open_in_root(int root, const std::string& path, int flags,
                               bool follow_links = true);

struct CopiedFrom {
  // Absolute paths in the source root, as COPY wrote them (patterns too).
  std::vector<std::string> sources;
  // Absolute in the destination root; a trailing "/" marks a directory.
  std::string destination;
};

// Sets the owners of what `copy` put under `destination_root` to those of
// their sources under `source_root`. Set-user-ID and set-group-ID bits and
// file capabilities, which a change of owner clears, are put back. Entries
// that are not where the copy rules put them are left alone.
Result<void> keep_source_owners(const std::filesystem::path& source_root,
                                const std::filesystem::path& destination_root,
                                const CopiedFrom& copy);

}  // namespace orvane_builder::image_build
