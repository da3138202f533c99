#pragma once

// What the full-screen display knows about a build: stages, instructions,
// output lines and the result, built up from BuildEvents, plus the output
// scroll position moved by keys. Owned by one thread.

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "builder/image_build/event.hpp"

namespace orvane_builder::progress {

struct Pending {
  bool operator==(const Pending&) const = default;
};
struct Running {
  bool operator==(const Running&) const = default;
};
struct Complete {
  bool cached = false;
  bool operator==(const Complete&) const = default;
};
struct Failed {
  bool operator==(const Failed&) const = default;
};
using InstructionStatus = std::variant<Pending, Running, Complete, Failed>;

struct InstructionState {
  std::string text;
  InstructionStatus status;
};

struct StageState {
  std::string base_image;
  std::vector<InstructionState> instructions;
  std::optional<std::string> name;
  std::size_t index = 0;
  bool complete = false;
};

struct OutputLine {
  std::string text;
  bool is_stderr = false;
  // The step that printed it, when the event said: stages built at once
  // interleave their output.
  std::optional<std::size_t> stage{};
  std::optional<std::size_t> step{};
};

// The output pane counts as this many lines high for scrolling, whatever its
// real height.
inline constexpr std::size_t kScrollPage = 10;

struct BuildState {
  std::vector<StageState> stages;
  std::vector<OutputLine> output;  // every line, never trimmed
  std::optional<std::string> error;
  std::optional<std::string> image_id;
  std::size_t stage_count = 0;  // stages the build runs, once known
  std::size_t current_stage = 0;
  std::size_t current_instruction = 0;
  std::size_t output_scroll = 0;
  std::size_t step_output_start = 0;  // the current step's first output line
  bool completed = false;

  // The stage named by current_stage; nullptr when there is none.
  const StageState* current() const;
};

// Applies one event, taking its texts.
void apply_event(BuildState& state, image_build::BuildEvent event);

// The failed step as plain lines: "[1/2] STEP 2/3: RUN make", then its last
// `limit` output lines indented; empty when no step failed.
std::vector<std::string> failed_step_lines(const BuildState& state,
                                           std::size_t limit);

// Every sender is gone: the build is over. Without a result that is a
// failure, "Build ended unexpectedly".
void events_closed(BuildState& state);

enum class Scroll { line_up, line_down, page_up, page_down, top, bottom };

// Moves output_scroll, never beyond the last full page.
void scroll_output(BuildState& state, Scroll scroll);

}  // namespace orvane_builder::progress
