#pragma once

// The image history a build writes: one entry per instruction, worded as
// `buildah bud` words them, so that `buildah inspect` and tools that read
// history (docker history, dive) see what each step did.
//
// buildah's own options cannot write these entries (`config --add-history`
// adds one entry per option, `run --add-history` doubles "/bin/sh -c", copy
// leaves out the destination). buildah keeps a working container's builder
// state in a JSON file whose "PrependedEmptyLayers" a commit writes between
// the base's history and the commit's own entry, and whose "created-by" is
// the text of that entry: the build fills both just before each commit. It
// costs one small file rewrite and no buildah process; rewriting the image
// after the commit instead (push to a layout, edit, pull back) would cost
// seconds and change the image's ID. A state file that is missing or not as
// expected (another buildah) leaves the history as buildah makes it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "builder/dockerfile/instruction.hpp"
#include "builder/image_build/step_plan.hpp"

namespace orvane_builder::image_build {

// The `created_by` of an instruction's entry. `after`: the stage once the
// step ran (build arguments and environment of RUN and ARG). `content`:
// what a COPY or ADD copied, as "file:<digest>", "dir:<digest>" or
// "multi:<digest>". `proxies`: the names of the proxy settings given as
// build arguments, which an ARG's entry names too (never their values).
std::string history_text(const dockerfile::Instruction& instruction,
                         const StageState& after, std::string_view content,
                         const std::vector<std::string>& proxies = {});

// The kind a COPY or ADD's content summary names: "multi" for several
// sources, "dir" for one directory, else "file".
std::string_view content_kind(std::size_t sources, bool directory);

// A `created` time as buildah writes it (RFC 3339, UTC, nanoseconds):
// `timestamp` (seconds since the epoch) when given, else now.
std::string history_time(std::optional<std::int64_t> timestamp);

struct HistoryEntry {
  std::string created_by;
  std::string created;
};

// The id of the container named (or with the id) `name`, from the storage's
// list of containers in `containers_directory`; nullopt when not found.
std::optional<std::string> stored_container_id(
    const std::filesystem::path& containers_directory, std::string_view name);
// The same container's layer (the layer holding its files).
std::optional<std::string> stored_container_layer(
    const std::filesystem::path& containers_directory, std::string_view name);

// buildah's state file of a working container.
std::filesystem::path builder_state_file(
    const std::filesystem::path& containers_directory,
    std::string_view container_id);

// Makes a commit of the container write `entries`: all but the last as
// empty-layer entries, the last as the commit's own. Every other key of the
// file stays as it was; the file is replaced whole. Returns the number of
// layers the committed image will have; nullopt, with the file untouched,
// when it is not as expected.
std::optional<std::size_t> write_history(
    const std::filesystem::path& state_file,
    const std::vector<HistoryEntry>& entries);

}  // namespace orvane_builder::image_build
