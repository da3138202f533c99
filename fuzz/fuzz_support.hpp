#pragma once

// Shared by the libFuzzer targets: a failed invariant aborts with a message
// (libFuzzer then keeps the input), and the text forms of parse results are
// walked so that a crash in them shows up under the sanitizers.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "builder/buildah/command.hpp"
#include "builder/dockerfile/dockerfile_text.hpp"
#include "builder/dockerfile/instruction.hpp"
#include "builder/error.hpp"
#include "builder/image_build/translate.hpp"
#include "builder/log.hpp"

#define ORVANE_FUZZ_CHECK(condition)                                  \
  do {                                                                \
    if (!(condition)) {                                               \
      std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, \
                   __LINE__, #condition);                             \
      std::abort();                                                   \
    }                                                                 \
  } while (false)

namespace orvane_fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Every event, whatever its level, is composed and handed to a sink that
// drops it: message building is exercised without writing to stdout.
inline void capture_logs() {
  orvane_builder::log::set_capture(
      [](std::string_view, orvane_builder::log::Level, std::string_view m) {
        volatile std::size_t sink = m.size();
        (void)sink;
      });
}

inline void exercise(const orvane_builder::BuildError& error) {
  ORVANE_FUZZ_CHECK(!error.display().empty());
  ORVANE_FUZZ_CHECK(!error.debug().empty());
}

inline void exercise(
    const orvane_builder::dockerfile::Instruction& instruction) {
  namespace df = orvane_builder::dockerfile;
  ORVANE_FUZZ_CHECK(!instruction.debug_text().empty());
  ORVANE_FUZZ_CHECK(instruction.cache_key().size() == 16);
  ORVANE_FUZZ_CHECK(!instruction.keyword().empty());
  ORVANE_FUZZ_CHECK(!df::to_dockerfile_text(instruction).empty());
  for (const auto& command : orvane_builder::image_build::translate(
           "fuzz-working-container", instruction)) {
    ORVANE_FUZZ_CHECK(!command.to_command_string().empty());
    ORVANE_FUZZ_CHECK(!command.debug_text().empty());
  }
}

inline void exercise(const orvane_builder::dockerfile::Dockerfile& file) {
  for (const auto& stage : file.stages) {
    (void)stage.base_image.to_string();
    (void)stage.base_image.qualify().to_string();
    ORVANE_FUZZ_CHECK(!stage.identifier().empty());
    ORVANE_FUZZ_CHECK(stage.matches(stage.identifier()));
    for (const auto& instruction : stage.instructions) {
      exercise(instruction);
    }
  }
}

}  // namespace orvane_fuzz
