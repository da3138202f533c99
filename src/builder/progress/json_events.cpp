/*
 * Turns each build event into one compact JSON object per line, and prints those lines from a
 * thread of their own. A JsonEvents instance remembers the stage and step last started, so output
 * events that carry neither are filed under them; it must therefore see the events in order. line
 * returns an empty string for the result and failure events, and the printer skips empty lines.
 * The caller writes those two itself with json_result and json_failure. ordered_json keeps keys in
 * the order written, so every line begins with "event".
 */
#include "builder/progress/json_events.hpp"

#include <nlohmann/json.hpp>
#include <ostream>
#include <utility>

namespace orvane_builder::progress {
namespace {

using nlohmann::ordered_json;

// Merges the lambdas below into one visitor for std::visit, with one overload per event
// alternative.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// Invalid UTF-8 from a child's output becomes U+FFFD instead of an error.
std::string dump(const ordered_json& object) {
  // An indent of -1 gives a single line with no breaks; false leaves non-ASCII characters as they
  // are instead of escaping them.
  return object.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace

std::string JsonEvents::line(const image_build::BuildEvent& event) {
  return std::visit(
      Overloaded{
          [&](const image_build::StageStarted& e) {
            // Indexes are zero-based and printed one-based, so index 0 appears as "stage":1; the
            // stage is remembered for later output that names none.
            stage_ = e.index;
            // An unnamed stage gives "name":null rather than leaving the key out.
            return dump({{"event", "stage"},
                         {"stage", e.index + 1},
                         {"stages", e.stage_count},
                         {"name", e.name ? ordered_json(*e.name) : nullptr},
                         {"base", e.base_image},
                         {"steps", e.instruction_count}});
          },
          [&](const image_build::InstructionStarted& e) {
            stage_ = e.stage;
            // Both the stage and the step are updated here, so a later Output with neither is
            // attributed to this step.
            step_ = e.index;
            return dump({{"event", "step"},
                         {"stage", e.stage + 1},
                         {"step", e.index + 1},
                         {"steps", e.instruction_count},
                         {"instruction", e.instruction}});
          },
          [&](const image_build::Output& e) {
            // An Output with no stage and step 2 prints the remembered stage plus one, and step 3.
            return dump({{"event", "output"},
                         {"stage", e.stage.value_or(stage_) + 1},
                         {"step", e.step.value_or(step_) + 1},
                         {"stream", e.is_stderr ? "stderr" : "stdout"},
                         {"line", e.line}});
          },
          [&](const image_build::InstructionComplete& e) {
            return dump({{"event", "step_done"},
                         {"stage", e.stage + 1},
                         {"step", e.index + 1},
                         {"cached", e.cached},
                         {"duration_ms", e.duration_ms}});
          },
          [&](const image_build::StageComplete& e) {
            return dump({{"event", "stage_done"}, {"stage", e.index + 1}});
          },
          [](const image_build::BuildComplete&) { return std::string(); },
          [](const image_build::BuildFailed&) { return std::string(); },
      },
      event);
}

std::string json_result(const std::string& image_id,
                        const std::vector<std::string>& tags,
                        std::size_t layers, std::uint64_t duration_ms) {
  return dump({{"event", "result"},
               {"image_id", image_id},
               {"tags", tags},
               {"layers", layers},
               {"duration_ms", duration_ms}});
}

std::string json_failure(const std::string& error, int exit_status) {
  return dump(
      {{"event", "failed"}, {"error", error}, {"exit_status", exit_status}});
}

std::jthread start_json_printer(image_build::EventReceiver receiver,
                                std::ostream& out) {
  return std::jthread([rx = std::move(receiver), &out]() mutable {
    JsonEvents events;
    // The loop ends when recv returns nothing, which the header describes as every sender being
    // gone.
    while (auto event = rx.recv()) {
      const std::string line = events.line(*event);
      // Empty lines are skipped, and nothing is written once the stream has failed; flushing after
      // each line lets a reader see events as they happen.
      if (!line.empty() && out) {
        out << line << '\n' << std::flush;
      }
    }
  });
}

}  // namespace orvane_builder::progress
