/*
 * Draws the full-screen build display from a BuildState. The frame has a progress block with the
 * stage summary and an instruction bar counted over every stage, then the current stage's
 * instruction list, then the scrollable output pane, then a key-help footer. Every part only reads
 * the state.
 */
#include "builder/progress/build_view.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "builder/progress/widgets/instruction_list.hpp"
#include "tui/layout.hpp"
#include "tui/widgets/block.hpp"
#include "tui/widgets/paragraph.hpp"
#include "tui/widgets/progress_bar.hpp"
#include "tui/widgets/scrollable_pane.hpp"

namespace orvane_builder::progress {
namespace {

using orvane_tui::Alignment;
using orvane_tui::Block;
using orvane_tui::Buffer;
using orvane_tui::Color;
using orvane_tui::Constraint;
using orvane_tui::Direction;
using orvane_tui::fg;
using orvane_tui::Paragraph;
using orvane_tui::Rect;

// Red after a failure, green after success, else `running`.
Color state_colour(const BuildState& state, Color running) {
  // Error is checked first because completed is also set on failure.
  if (state.error) {
    return Color::red;
  }
  return state.completed ? Color::green : running;
}

void render_progress(const BuildState& state, Rect area, Buffer& buf) {
  Block(" Build Progress ", fg(state_colour(state, Color::blue)))
      .render(area, buf);
  const Constraint rows[] = {Constraint::length(1), Constraint::length(1)};
  const auto inner =
      orvane_tui::split(Block::inner(area), Direction::vertical, rows);
  Paragraph(stage_summary(state))
      .style(fg(state_colour(state, Color::cyan)))
      .render(inner[0], buf);

  std::uint64_t done = 0;
  std::uint64_t total = 0;
  for (const auto& stage : state.stages) {
    for (const auto& instruction : stage.instructions) {
      // Pending instructions listed at stage start count toward the total, so the bar shows the
      // steps still to come; only Complete ones count as done.
      ++total;
      if (std::holds_alternative<Complete>(instruction.status)) {
        ++done;
      }
    }
  }
  // Before any stage is known, the bar reads "0/1 instructions" rather than having a zero total.
  total = std::max<std::uint64_t>(total, 1);
  orvane_tui::ProgressBar{
      std::to_string(done) + "/" + std::to_string(total) + " instructions",
      fg(Color::cyan),
      fg(Color::white),
      done,
      total,
      false}
      .render(inner[1], buf);
}

void render_stage(const BuildState& state, Rect area, Buffer& buf) {
  const StageState* stage = state.current();
  std::string title = " Instructions ";
  if (stage != nullptr) {
    // Once a stage exists, the title carries the same summary as the progress block.
    title = " " + stage_summary(state) + " ";
  }
  Block(title, fg(Color::dark_gray)).render(area, buf);
  const Rect inner = Block::inner(area);
  if (stage != nullptr) {
    InstructionList{stage->instructions, state.current_instruction}.render(
        inner, buf);
  } else {
    Paragraph("Waiting for build to start...")
        .style(fg(Color::dark_gray))
        .render(inner, buf);
  }
}

}  // namespace

std::string stage_summary(const BuildState& state) {
  const StageState* stage = state.current();
  if (stage == nullptr) {
    return "Initializing...";
  }
  return "Stage " + std::to_string(state.current_stage + 1) + "/" +
         std::to_string(std::max(state.stage_count, state.stages.size())) +
         ": " + stage->name.value_or("unnamed") + " (" + stage->base_image +
         ")";
}

// The output stays in view to the end: the display closes by itself and the
// result is printed on the normal screen.
void render_output(const BuildState& state, std::string title, Rect area,
                   Buffer& buf) {
  const auto& output = state.output;
  // The state scrolls by pages of kScrollPage lines; at its last page the
  // view follows the end, so a pane shorter than that still shows the
  // newest lines.
  std::size_t scroll = state.output_scroll;
  // At or beyond the last page, scroll becomes the line count, which the pane takes as following
  // the end. With 30 lines, a scroll of 20 or more follows the end and 12 stays; fewer than 10
  // lines always follow.
  if (output.size() < kScrollPage || scroll >= output.size() - kScrollPage) {
    scroll = output.size();
  }
  orvane_tui::ScrollablePane{
      std::move(title),
      orvane_tui::PaneLines{
          output.size(),
          [&output](std::size_t i) {
            return orvane_tui::PaneLine{output[i].text, output[i].is_stderr};
          }},
      scroll, fg(Color::dark_gray), "Waiting for output..."}
      .render(area, buf);
}

void BuildView::render(Rect area, Buffer& buf) const {
  const Constraint rows[] = {Constraint::length(4), Constraint::min(6),
                             Constraint::min(8), Constraint::length(1)};
  const auto row = orvane_tui::split(area, Direction::vertical, rows);
  render_progress(state, row[0], buf);
  render_stage(state, row[1], buf);
  render_output(state, "Output", row[2], buf);
  Paragraph("q: plain output | Ctrl-C: cancel | jk/PgUp/PgDn: scroll")
      .style(fg(Color::dark_gray))
      .alignment(Alignment::center)
      .render(row[3], buf);
}

}  // namespace orvane_builder::progress
