#pragma once

// Sources of COPY, ADD and RUN bind mounts that come from the build context.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "builder/error.hpp"

namespace orvane_builder::image_build {

// The absolute host path of `source` inside `context` (which must be
// absolute and free of symbolic links). As in a Dockerfile, the source is
// relative to the context even when written with a leading "/". Fails with
// PathEscape when ".." climbs above the context or a symbolic link on the
// way leads out of it. Glob patterns and missing files are left to buildah,
// which reports them.
Result<std::string> resolve_context_source(const std::filesystem::path& context,
                                           std::string_view source);

// The ignore file of a build: "<Dockerfile>.dockerignore" beside the
// Dockerfile when there is one, else the context's .containerignore, else
// its .dockerignore.
std::optional<std::filesystem::path> find_ignore_file(
    const std::filesystem::path& context,
    const std::optional<std::filesystem::path>& dockerfile = std::nullopt);

// True when `source`, written without a pattern, names no entry at all
// (file, directory or link) at `resolved`, its path from
// resolve_context_source. Patterns are left to buildah.
bool is_missing_context_source(std::string_view source,
                               const std::filesystem::path& resolved);

// An ADD source that is fetched rather than read from the context (a URL).
bool is_remote_source(std::string_view source);

}  // namespace orvane_builder::image_build
