#pragma once

// A COPY from the build context, or from a stage's working container,
// carried out by the build itself in the container's mounted root, as
// buildah's copier carries it out (for a stage, as bud's does: the files
// keep their owners): the same files, owners, modes and times, and the
// same content digest for the history. It saves one buildah process (and
// the copier's own helper processes) per COPY. Only the plain forms are
// taken: anything whose outcome rests on copier details not reproduced
// here (patterns, links given as sources, hard links, extended attributes,
// special files, names a plain tar header cannot hold, ignore files with
// exceptions, owner names) is left to `buildah copy`, with nothing written.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "builder/error.hpp"

namespace orvane_builder::image_build {

struct ContextCopy {
  // Where sources are read: the build context (absolute, free of links),
  // or with `from_stage` the root of a stage's container.
  std::filesystem::path context;
  std::optional<std::filesystem::path> ignore_file;
  // Host paths inside the context; with `from_stage`, absolute paths in
  // the stage, its links resolved inside it.
  std::vector<std::string> sources;
  std::string destination;  // as the instruction gives it
  std::string workdir;      // the container's working directory
  std::optional<std::string> chown;
  std::optional<std::string> chmod;
  bool from_stage = false;
};

struct CopiedHere {
  std::string digest;      // what `buildah copy` prints, for the history
  bool directory = false;  // one source, a directory
};

// Copies into the container whose root is `root`; nullopt, with nothing
// written, for a copy this leaves to buildah. `stopped`, asked between
// files and pieces of them, ends the copy with its error (an interrupt).
Result<std::optional<CopiedHere>> copy_into_root(
    const std::filesystem::path& root, const ContextCopy& copy,
    const std::function<Result<void>()>& stopped = {});

}  // namespace orvane_builder::image_build
