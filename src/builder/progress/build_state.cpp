/*
 * Folds build events into the display's BuildState and answers the display's questions about it.
 * apply_event updates stages, instruction statuses, the output log and its scroll per event kind.
 * events_closed settles a build whose events ended without a result. failed_step_lines extracts
 * the failed step for printing once the screen is gone, and scroll_output moves the output view.
 * Events for stages not yet announced grow placeholder stages; other out-of-range indices are
 * ignored rather than failing.
 */
#include "builder/progress/build_state.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace orvane_builder::progress {
namespace {

// Merges the event lambdas into one visitor, so std::visit picks the lambda that takes the event's
// type.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// The largest useful output_scroll: the last kScrollPage lines shown.
std::size_t last_page_start(const BuildState& state) {
  const std::size_t n = state.output.size();
  return n < kScrollPage ? 0 : n - kScrollPage;
}

}  // namespace

const StageState* BuildState::current() const {
  return current_stage < stages.size() ? &stages[current_stage] : nullptr;
}

void apply_event(BuildState& state, image_build::BuildEvent event) {
  std::visit(
      Overloaded{
          [&](image_build::StageStarted& e) {
            // Stages built at once may start out of order, so earlier indices get placeholder
            // stages carrying their own index until their StageStarted arrives.
            while (state.stages.size() <= e.index) {
              StageState placeholder;
              placeholder.index = state.stages.size();
              state.stages.push_back(std::move(placeholder));
            }
            StageState& stage = state.stages[e.index];
            // Resetting drops whatever a placeholder or an earlier start of this index held before
            // the fresh instruction list is built.
            stage = StageState{};
            stage.index = e.index;
            stage.name = std::move(e.name);
            stage.base_image = std::move(e.base_image);
            // Every instruction is listed from the start, so that the
            // progress counts what is still to come.
            for (std::size_t j = 0; j < e.instruction_count; ++j) {
              stage.instructions.push_back(InstructionState{
                  "STEP " + std::to_string(j + 1) + "/" +
                      std::to_string(e.instruction_count),
                  Pending{}});
            }
            // The larger value keeps the total from falling below the stages already seen when an
            // event announces fewer.
            state.stage_count = std::max(e.stage_count, state.stages.size());
            state.current_stage = e.index;
            state.current_instruction = 0;
          },
          [&](image_build::InstructionStarted& e) {
            if (e.stage >= state.stages.size()) {
              return;
            }
            auto& instructions = state.stages[e.stage].instructions;
            // A step beyond the announced count grows the list, and its label then uses the larger
            // size: index 4 with 3 announced reads "STEP 5/5".
            if (instructions.size() <= e.index) {
              instructions.resize(e.index + 1);
            }
            instructions[e.index] = InstructionState{
                "STEP " + std::to_string(e.index + 1) + "/" +
                    std::to_string(std::max(e.instruction_count,
                                            instructions.size())) +
                    ": " + e.instruction,
                Running{}};
            state.current_instruction = e.index;
            // failed_step_lines falls back to output from this position when no line names its
            // step.
            state.step_output_start = state.output.size();
          },
          [&](image_build::Output& e) {
            state.output.push_back(
                OutputLine{std::move(e.line), e.is_stderr, e.stage, e.step});
            // A view that was at the end stays at the end; one scrolled up
            // stays where it is.
            const std::size_t n = state.output.size();
            // This is the scroll value that counted as the end before the new line. With n = 21 it
            // is 10, so a scroll of 10 moves to 11, while a scroll of 5 stays put.
            const std::size_t was_at_end =
                n < kScrollPage + 1 ? 0 : n - kScrollPage - 1;
            if (state.output_scroll >= was_at_end) {
              state.output_scroll = last_page_start(state);
            }
          },
          [&](image_build::InstructionComplete& e) {
            // Completions for unknown stages or steps are dropped instead of growing the lists.
            if (e.stage < state.stages.size() &&
                e.index < state.stages[e.stage].instructions.size()) {
              state.stages[e.stage].instructions[e.index].status =
                  Complete{e.cached};
            }
          },
          [&](image_build::StageComplete& e) {
            if (e.index < state.stages.size()) {
              state.stages[e.index].complete = true;
            }
          },
          [&](image_build::BuildComplete& e) {
            state.completed = true;
            state.image_id = std::move(e.image_id);
          },
          [&](image_build::BuildFailed& e) {
            state.completed = true;
            state.error = std::move(e.error);
            // With stages at once, the last step started may be another's.
            if (e.stage && e.step) {
              state.current_stage = *e.stage;
              state.current_instruction = *e.step;
            }
            // Only a step still Running becomes Failed, so a step already Complete keeps its
            // status.
            if (state.current_stage < state.stages.size()) {
              auto& instructions =
                  state.stages[state.current_stage].instructions;
              if (state.current_instruction < instructions.size() &&
                  std::holds_alternative<Running>(
                      instructions[state.current_instruction].status)) {
                instructions[state.current_instruction].status = Failed{};
              }
            }
          },
      },
      event);
}

std::vector<std::string> failed_step_lines(const BuildState& state,
                                           std::size_t limit) {
  std::vector<std::string> lines;
  const StageState* stage = state.current();
  // Nothing is returned unless the build failed and the current step is marked Failed.
  if (!state.error || stage == nullptr ||
      state.current_instruction >= stage->instructions.size() ||
      !std::holds_alternative<Failed>(
          stage->instructions[state.current_instruction].status)) {
    return lines;
  }
  lines.push_back("[" + std::to_string(state.current_stage + 1) + "/" +
                  std::to_string(std::max(state.stage_count,
                                          state.stages.size())) +
                  "] " + stage->instructions[state.current_instruction].text);
  const std::size_t end = state.output.size();
  // The fallback window is at most `limit` lines starting at the step's first output line, clamped
  // to the end.
  std::size_t first = std::min(state.step_output_start, end);
  if (end - first > limit) {
    first = end - limit;
  }
  // Lines that name their step: the failed step's, wherever they are.
  const auto own = [&](const OutputLine& line) {
    return line.stage == state.current_stage &&
           line.step == state.current_instruction;
  };
  std::vector<const OutputLine*> shown;
  // Lines tagged with the failed step are gathered from the whole log, because interleaved stages
  // place other steps' lines between them. The window is used only when none are tagged.
  for (const auto& line : state.output) {
    if (line.stage && own(line)) {
      shown.push_back(&line);
    }
  }
  if (shown.empty()) {
    for (std::size_t i = first; i < end; ++i) {
      shown.push_back(&state.output[i]);
    }
  }
  // Only the last `limit` lines are kept, nearest the failure.
  if (shown.size() > limit) {
    shown.erase(shown.begin(),
                shown.end() - static_cast<std::ptrdiff_t>(limit));
  }
  for (const auto* line : shown) {
    lines.push_back("     " + line->text);
  }
  return lines;
}

void events_closed(BuildState& state) {
  if (state.completed) {
    return;
  }
  state.completed = true;
  // A build that already ended with an error or an image id keeps it; only one with neither is
  // marked failed.
  if (!state.error && !state.image_id) {
    state.error = "Build ended unexpectedly";
  }
}

void scroll_output(BuildState& state, Scroll scroll) {
  std::size_t& pos = state.output_scroll;
  const std::size_t last = last_page_start(state);
  switch (scroll) {
    case Scroll::line_up:
      // Moves clamp at 0 and at the last page start: from 7, page_up goes to 0, and page_down from
      // 12 with last 15 goes to 15.
      pos = pos > 0 ? pos - 1 : 0;
      break;
    case Scroll::line_down:
      if (pos < last) {
        ++pos;
      }
      break;
    case Scroll::page_up:
      pos = pos > kScrollPage ? pos - kScrollPage : 0;
      break;
    case Scroll::page_down:
      pos = std::min(pos + kScrollPage, last);
      break;
    case Scroll::top:
      pos = 0;
      break;
    case Scroll::bottom:
      pos = last;
      break;
  }
}

}  // namespace orvane_builder::progress
