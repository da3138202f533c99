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
  std::string base_image;  // before any registry qualification
};
struct InstructionStarted {
  std::size_t stage = 0;
  std::size_t index = 0;
  std::string instruction;  // Instruction::debug_text
};
struct Output {
  std::string line;  // without its terminator
  bool is_stderr = false;
};
struct InstructionComplete {
  std::size_t stage = 0;
  std::size_t index = 0;
  bool cached = false;
};
struct StageComplete {
  std::size_t index = 0;
};
struct BuildComplete {
  std::string image_id;
};
struct BuildFailed {
  std::string error;  // the failing step's complete standard error
};

using BuildEvent = std::variant<StageStarted, InstructionStarted, Output,
                                InstructionComplete, StageComplete,
                                BuildComplete, BuildFailed>;

using EventSender = Sender<BuildEvent>;
using EventReceiver = Receiver<BuildEvent>;

}  // namespace orvane_builder::image_build
