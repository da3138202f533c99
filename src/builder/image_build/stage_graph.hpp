#pragma once

// The stages of a Dockerfile as a graph: a stage reads the stages it builds
// FROM, copies from (COPY --from) and mounts (RUN --mount=from). A build
// needs the target, or the last stage, and every stage it reaches; the rest
// are skipped.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "builder/dockerfile/instruction.hpp"
#include "builder/error.hpp"
#include "builder/string_map.hpp"

namespace orvane_builder::image_build {

struct StageGraph {
  std::size_t target = 0;  // the stage the build ends with
  // By stage index: the earlier stages each one reads, in ascending order.
  std::vector<std::vector<std::size_t>> inputs;
  // By stage index: whether the target reaches it.
  std::vector<bool> needed;
  // By stage index: whether a later needed stage builds FROM it or mounts
  // it (RUN --mount=from), which only an image can serve. Stages that are
  // only copied from are read straight from their working containers.
  std::vector<bool> needs_image;
  // By stage index: whether a later needed stage copies from it.
  std::vector<bool> copied_from;
  // By stage index: whether it is built FROM an earlier stage, or FROM a
  // name that may turn out to be one; base_stage: that stage, when known.
  std::vector<bool> on_stage;
  std::vector<std::optional<std::size_t>> base_stage;
};

// `target` selects the stage by name or index (StageNotFound when none
// matches); `global_args` may name FROM images. A reference that cannot be
// told before the build (a variable that only the stage defines) counts as
// reading every earlier stage.
Result<StageGraph> plan_stages(const dockerfile::Dockerfile& file,
                               const std::optional<std::string>& target,
                               const StringMap& global_args, char escape);

}  // namespace orvane_builder::image_build
