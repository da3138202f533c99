#pragma once

// --output: the final image's root file system written to a directory or a
// tar archive. The files are read from a working container that buildah
// mounts (so this needs the rights `buildah mount` needs); what is written
// first goes to a temporary name beside the destination and is renamed into
// place at the end, so that a failure leaves nothing half-written, and
// symbolic links are copied as links, never followed.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "builder/buildah/runner.hpp"
#include "builder/error.hpp"
#include "builder/image_build/input_options.hpp"

namespace orvane_builder::image_build {

struct OutputTarget {
  OutputOption option;
  // Where a tar for "-" goes: the process's real standard output, which the
  // command may have moved away from descriptor 1 so that no log line or
  // progress output gets into the archive.
  int stdout_fd = 1;
};

// Whether `target` may be written: a local destination must be a missing or
// empty directory unless overwrite was asked for; a tar destination must
// not be a directory. Checked before the build, and again when writing.
Result<void> check_output_target(const OutputOption& option);

// Writes the root file system of `image` to the destination.
Result<void> export_output(buildah::CommandRunner& runner,
                           const std::string& image,
                           const OutputTarget& target);

}  // namespace orvane_builder::image_build
