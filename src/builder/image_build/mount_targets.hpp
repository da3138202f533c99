#pragma once

// buildah run leaves behind the empty files and directories it creates as
// mount points for RUN --mount; buildah bud removes them. These helpers
// find, in a working container's root file system (as `buildah mount` shows
// it), which targets are missing before a step, and remove those that are
// still empty after it. Paths that pass through a symbolic link are never
// touched: inside the container such a link may point anywhere.

#include <filesystem>
#include <string>
#include <vector>

namespace orvane_builder::image_build {

// The absolute container paths among `targets` that do not exist under
// `root`, reached without a symbolic link.
std::vector<std::string> missing_targets(
    const std::filesystem::path& root, const std::vector<std::string>& targets);

// Removes each of `created` that is now an empty directory or an empty
// regular file under `root`. Parents are left alone. Errors are ignored:
// this is tidying, never worth failing a build.
void remove_empty_targets(const std::filesystem::path& root,
                          const std::vector<std::string>& created);

}  // namespace orvane_builder::image_build
