#pragma once

// A COPY from the build context carried out by the build itself in the
// container's mounted root, as buildah's copier carries it out: the same
// files, owners, modes and times, and the same content digest for the
// history. It saves one buildah process (and the copier's own helper
// processes) per COPY. Only the plain forms are taken: anything whose
// outcome rests on copier details not reproduced here (patterns, links
// given as sources, hard links, extended attributes, special files, names
// a plain tar header cannot hold, ignore files with exceptions, owner
// names) is left to `buildah copy`, with nothing written.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "builder/error.hpp"

namespace orvane_builder::image_build {

struct ContextCopy {
  std::filesystem::path context;  // absolute, free of links
  std::optional<std::filesystem::path> ignore_file;
  std::vector<std::string> sources;  // host paths inside `context`
  std::string destination;           // as the instruction gives it
  std::string workdir;               // the container's working directory
  std::optional<std::string> chown;
  std::optional<std::string> chmod;
};

// Copies into the container whose root is `root` and returns the digest
// `buildah copy` prints for the same copy; nullopt, with nothing written,
// for a copy this leaves to buildah.
Result<std::optional<std::string>> copy_from_context(
    const std::filesystem::path& root, const ContextCopy& copy);

}  // namespace orvane_builder::image_build
