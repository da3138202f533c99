#pragma once

// Progress notifications of one build, sent by the builder to a display.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "builder/image_build/channel.hpp"

namespace orvane_builder::image_build {

struct StageStarted {
  std::size_t index = 0;
  std::optional<std::string> name;
  // The base as used: build arguments expanded, before any registry
  // qualification.
  std::string base_image;
  std::size_t stage_count = 1;        // stages this build runs
  std::size_t instruction_count = 0;  // instructions of this stage
};
struct InstructionStarted {
  std::size_t stage = 0;
  std::size_t index = 0;
  // The instruction as Dockerfile text, variables as written, secrets masked.
  std::string instruction;
  std::size_t stage_count = 1;
  std::size_t instruction_count = 0;  // instructions of this stage
};
struct Output {
  std::string line;  // without its terminator
  bool is_stderr = false;
  // The step that printed it, when known: stages built at once interleave
  // their lines.
  std::optional<std::size_t> stage{};
  std::optional<std::size_t> step{};
};
struct InstructionComplete {
  std::size_t stage = 0;
  std::size_t index = 0;
  bool cached = false;
  std::uint64_t duration_ms = 0;
};
struct StageComplete {
  std::size_t index = 0;
};
struct BuildComplete {
  std::string image_id;
};
struct BuildFailed {
  std::string error;  // the failing step's complete standard error
  std::optional<std::size_t> stage{};  // the failing step, when known
  std::optional<std::size_t> step{};
};

using BuildEvent = std::variant<StageStarted, InstructionStarted, Output,
                                InstructionComplete, StageComplete,
                                BuildComplete, BuildFailed>;

using EventSender = Sender<BuildEvent>;
using EventReceiver = Receiver<BuildEvent>;

}  // namespace orvane_builder::image_build
