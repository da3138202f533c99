/*
 * Draws one frame of the pipeline display into a buffer. render splits the area into the image
 * table, the selected image's output and a help line. render_images fills the table with one line
 * for each visible row, laid out in fixed-width columns from left to right, and the current step
 * takes whatever space is left. Both read the state's selected row, so the row marked in the table
 * and the output pane show the same image. Nothing here changes the state.
 */
#include "builder/progress/pipeline_view.hpp"

#include <algorithm>
#include <string>

#include "builder/progress/build_view.hpp"
#include "builder/progress/widgets/instruction_list.hpp"
#include "tui/layout.hpp"
#include "tui/unicode.hpp"
#include "tui/widgets/block.hpp"
#include "tui/widgets/paragraph.hpp"

namespace orvane_builder::progress {
namespace {

namespace tui = orvane_tui;
using tui::Buffer;
using tui::Color;
using tui::fg;
using tui::Rect;

// Longer names are cut at this width so the other columns stay aligned; the name column is never
// narrower than 4.
constexpr int kNameWidthMax = 24;
constexpr int kWaveWidth = 7;     // "wave 12"
constexpr int kStatusWidth = 8;   // "building"
constexpr int kElapsedWidth = 7;  // "59m59s"

Color status_colour(ImageStatus status) {
  switch (status) {
    case ImageStatus::building:
      return Color::yellow;
    case ImageStatus::cached:
      return Color::cyan;
    case ImageStatus::done:
      return Color::green;
    case ImageStatus::failed:
      return Color::red;
    case ImageStatus::waiting:
    // Waiting and skipped rows both fall through to dark gray.
    case ImageStatus::skipped:
      break;
  }
  return Color::dark_gray;
}

// Writes `text` in a column `width` wide from `x`; returns the next
// column's start (one blank between columns).
int cell(Buffer& buf, int x, int y, std::string_view text,
         const tui::Style& style, int width, int right) {
  // Text is cut at both the column width and the right edge; the returned start may lie past
  // right, which the caller checks before the last column.
  buf.set_string(x, y, text, style, std::min(width, right - x));
  return x + width + 1;
}

void render_images(const PipelineState& state, DisplayClock::time_point now,
                   Rect area, Buffer& buf) {
  std::size_t finished = 0;
  // Every row that has left waiting and building counts, so skipped rows count as finished in the
  // title.
  for (const auto& row : state.rows) {
    finished += row.status != ImageStatus::waiting &&
                row.status != ImageStatus::building;
  }
  tui::Block(" Images " + std::to_string(finished) + "/" +
                 std::to_string(state.rows.size()) + " ",
             fg(Color::blue))
      .render(area, buf);
  const Rect inner = tui::Block::inner(area);
  if (inner.height <= 0 || inner.width <= 0) {
    return;
  }
  int name_width = 4;
  for (const auto& row : state.rows) {
    name_width = std::max(name_width, tui::text_width(row.name));
  }
  name_width = std::min(name_width, kNameWidthMax);
  const std::size_t selected = state.selected();
  const auto height = static_cast<std::size_t>(inner.height);
  // first_shown picks the first visible row so that the selected one stays within the table's
  // height.
  const std::size_t first = first_shown(state.rows.size(), selected, height);
  const std::size_t end = std::min(state.rows.size(), first + height);
  const int right = inner.right();
  for (std::size_t i = first; i < end; ++i) {
    const ImageRow& row = state.rows[i];
    const int y = inner.y + static_cast<int>(i - first);
    const auto colour = fg(status_colour(row.status));
    auto name_style = fg(Color::white);
    if (i == selected) {
      name_style = name_style.add(tui::Modifier::bold);
    }
    int x = cell(buf, inner.x, y, i == selected ? "▶" : " ", colour, 1, right);
    x = cell(buf, x, y, row.name, name_style, name_width, right);
    x = cell(buf, x, y, "wave " + std::to_string(row.wave + 1),
             fg(Color::dark_gray), kWaveWidth, right);
    x = cell(buf, x, y, status_name(row.status), colour, kStatusWidth, right);
    x = cell(buf, x, y, elapsed_text(row, now), fg(Color::white), kElapsedWidth,
             right);
    // The current step gets only what remains of the line, and is dropped when the fixed columns
    // already fill it.
    if (x < right) {
      cell(buf, x, y, current_step(row), fg(Color::gray), right - x, right);
    }
  }
}

}  // namespace

void PipelineView::render(Rect area, Buffer& buf) const {
  // The table height is the rows plus two border lines, capped at half the frame but at least 3;
  // 10 rows in a 30-line frame give min(12, 15) = 12.
  const int table = std::min(static_cast<int>(state.rows.size()) + 2,
                             std::max(3, area.height / 2));
  const tui::Constraint rows[] = {tui::Constraint::length(table),
                                  tui::Constraint::min(6),
                                  tui::Constraint::length(1)};
  const auto row = tui::split(area, tui::Direction::vertical, rows);
  render_images(state, now, row[0], buf);
  // With no rows, the output pane stays empty instead of indexing an empty vector.
  if (!state.rows.empty()) {
    const ImageRow& shown = state.rows[state.selected()];
    render_output(shown.build, "Output: " + shown.name, row[1], buf);
  }
  tui::Paragraph(
      "q: plain output | Ctrl-C: cancel | jk/↑↓: image | PgUp/PgDn: scroll")
      .style(fg(Color::dark_gray))
      .alignment(tui::Alignment::center)
      .render(row[2], buf);
}

}  // namespace orvane_builder::progress
