/*
 * Renders BuildState through BuildView into a terminal Buffer and checks the text, colour and
 * modifiers of single cells and rows. At 60x19 the frame stacks a progress block on rows 0 to 3,
 * the current stage's instructions on rows 4 to 9, the output on rows 10 to 17 and a footer on row
 * 18. The progress block's border colour shows whether the build is running, succeeded or failed.
 * stage_summary, failed_step_lines and the clipping of short or degenerate frames are covered too.
 */
#include "builder/progress/build_view.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvane_builder::progress {
namespace {

using namespace orvane_builder::image_build;
using orvane_tui::Buffer;
using orvane_tui::Color;
using orvane_tui::Modifier;
using orvane_tui::Rect;

// The buffer is exactly the frame's size, starting at the origin.
Buffer render(const BuildState& state, int width, int height) {
  Buffer buf(Rect{0, 0, width, height});
  BuildView{state}.render(buf.area(), buf);
  return buf;
}

// A build in its second stage: one instruction done in stage 1; in stage 2
// one done, one running, one pending placeholder; two output lines.
BuildState running_build() {
  BuildState state;
  apply_event(state, StageStarted{0, std::nullopt, "alpine", 2, 1});
  apply_event(state, InstructionStarted{0, 0, "RUN apk add git", 2, 1});
  apply_event(state, InstructionComplete{0, 0, false});
  apply_event(state, StageComplete{0});
  // The last two fields are the stage count and this stage's instruction count, shown as the 2/2
  // and the /3 in the headings.
  apply_event(state, StageStarted{1, "builder", "node:20-alpine", 2, 3});
  apply_event(state, InstructionStarted{1, 0, "WORKDIR /app", 2, 3});
  apply_event(state, InstructionComplete{1, 0, true});
  // Index 2 starts while index 1 never did, leaving instruction 1 as a Pending placeholder.
  apply_event(state, InstructionStarted{1, 2, "RUN npm ci", 2, 3});
  apply_event(state, Output{"added 12 packages", false});
  apply_event(state, Output{"npm warn deprecated", true});
  return state;
}

TEST(StageSummary, NamesTheCurrentStage) {
  BuildState state;
  EXPECT_EQ(stage_summary(state), "Initializing...");
  apply_event(state, StageStarted{0, std::nullopt, "alpine"});
  EXPECT_EQ(stage_summary(state), "Stage 1/1: unnamed (alpine)");
  EXPECT_EQ(stage_summary(running_build()),
            "Stage 2/2: builder (node:20-alpine)");
}

TEST(BuildView, BeforeTheFirstStage) {
  const Buffer buf = render(BuildState{}, 60, 19);
  EXPECT_TRUE(buf.row_text(0).starts_with("┌ Build Progress ───"));
  EXPECT_EQ(buf.at(0, 0).fg, Color::blue);
  EXPECT_TRUE(buf.row_text(1).starts_with("│Initializing...   "));
  EXPECT_EQ(buf.at(1, 1).fg, Color::cyan);
  // 58 inner columns: " 0/1 instructions" takes 17, the empty bar 41.
  std::string bar;
  for (int i = 0; i < 41; ++i) {
    bar += "░";
  }
  EXPECT_EQ(buf.row_text(2), "│" + bar + " 0/1 instructions│");
  EXPECT_TRUE(buf.row_text(4).starts_with("┌ Instructions ───"));
  EXPECT_EQ(buf.at(0, 4).fg, Color::dark_gray);
  EXPECT_TRUE(buf.row_text(5).starts_with("│Waiting for build to start...   "));
  EXPECT_EQ(buf.at(1, 5).fg, Color::dark_gray);
  EXPECT_TRUE(buf.row_text(10).starts_with("┌ Output ───"));
  EXPECT_TRUE(buf.row_text(11).starts_with("│Waiting for output...   "));
  EXPECT_EQ(buf.at(1, 11).modifiers, Modifier::italic);
  // The border character takes three bytes in UTF-8, hence substr(0, 3).
  EXPECT_EQ(buf.row_text(17).substr(0, 3), "└");
  const std::string footer =
      "q: plain output | Ctrl-C: cancel | jk/PgUp/PgDn: scroll";
  // The 55-character footer leaves 5 spare columns, split as 2 on the left and 3 on the right.
  EXPECT_EQ(buf.row_text(18),
            std::string(2, ' ') + footer + std::string(3, ' '));
  EXPECT_EQ(buf.at(30, 18).fg, Color::dark_gray);
}

TEST(BuildView, WhileRunning) {
  const Buffer buf = render(running_build(), 60, 19);
  EXPECT_TRUE(
      buf.row_text(1).starts_with("│Stage 2/2: builder (node:20-alpine)   "));
  // Two finished instructions, one per stage, out of 1 plus 3 announced.
  EXPECT_TRUE(buf.row_text(2).ends_with("░ 2/4 instructions│"));
  // One heading style, the stage's real instructions counted.
  EXPECT_TRUE(buf.row_text(4).starts_with(
      "┌ Stage 2/2: builder (node:20-alpine) ───"));
  EXPECT_TRUE(buf.row_text(5).starts_with("│✓ STEP 1/3: WORKDIR /app [cached]   "));
  // The placeholder has no text, so only its step number is shown.
  EXPECT_TRUE(buf.row_text(6).starts_with("│○ STEP 2/3   "));
  EXPECT_TRUE(buf.row_text(7).starts_with("│▶ STEP 3/3: RUN npm ci   "));
  EXPECT_TRUE(buf.row_text(11).starts_with("│added 12 packages   "));
  // Output flagged true renders yellow, the rest white.
  EXPECT_EQ(buf.at(1, 11).fg, Color::white);
  EXPECT_TRUE(buf.row_text(12).starts_with("│npm warn deprecated   "));
  EXPECT_EQ(buf.at(1, 12).fg, Color::yellow);

  BuildState unnamed;
  apply_event(unnamed, StageStarted{0, std::nullopt, "alpine"});
  EXPECT_TRUE(render(unnamed, 60, 19)
                  .row_text(4)
                  .starts_with("┌ Stage 1/1: unnamed (alpine) ───"));
}

TEST(BuildView, FollowsTheNewestLinesEvenInAPaneShorterThanAScrollPage) {
  BuildState state;
  for (int i = 0; i < 15; ++i) {
    apply_event(state, Output{"out " + std::to_string(i), false});
  }
  // 60x19: the output pane has 6 inner rows, rows 11 to 16.
  const auto first_row = [&] {
    // Skips the three-byte border character.
    return render(state, 60, 19).row_text(11).substr(3, 6);
  };
  EXPECT_EQ(first_row(), "out 9 ");
  EXPECT_TRUE(render(state, 60, 19).row_text(16).starts_with("│out 14 "));
  scroll_output(state, Scroll::line_up);  // scrolled up: the window holds
  EXPECT_EQ(first_row(), "out 4 ");
  scroll_output(state, Scroll::bottom);
  EXPECT_EQ(first_row(), "out 9 ");
}

TEST(BuildView, TheOutputStaysInViewAfterTheEnd) {
  BuildState done = running_build();
  apply_event(done, BuildComplete{"sha256:abc"});
  Buffer buf = render(done, 60, 19);
  // The progress border turns green after BuildComplete and red after BuildFailed.
  EXPECT_EQ(buf.at(0, 0).fg, Color::green);
  EXPECT_TRUE(buf.row_text(11).starts_with("│added 12 packages   "));

  BuildState failed = running_build();
  apply_event(failed, BuildFailed{"npm ERR! code ENOENT"});
  buf = render(failed, 60, 19);
  EXPECT_EQ(buf.at(0, 0).fg, Color::red);
  EXPECT_TRUE(buf.row_text(7).starts_with("│✗ STEP 3/3: RUN npm ci"));
  EXPECT_TRUE(buf.row_text(12).starts_with("│npm warn deprecated   "));
}

TEST(FailedStepLines, TheFailedStepAndItsLastOutputLines) {
  BuildState state = running_build();
  EXPECT_TRUE(failed_step_lines(state, 5).empty());  // nothing failed
  apply_event(state, BuildFailed{"exit 1"});
  // The failed step is prefixed with its stage number over the stage count, and the output lines
  // follow, indented; the limit counts output lines only, so 1 keeps just the newest.
  EXPECT_EQ(failed_step_lines(state, 5),
            (std::vector<std::string>{"[2/2] STEP 3/3: RUN npm ci",
                                      "     added 12 packages",
                                      "     npm warn deprecated"}));
  EXPECT_EQ(failed_step_lines(state, 1),
            (std::vector<std::string>{"[2/2] STEP 3/3: RUN npm ci",
                                      "     npm warn deprecated"}));
}

TEST(BuildView, ShortFramesKeepProgressAndFooterAndStayInside) {
  struct Case {
    int height;
    int stage_rows;  // what the stage block gets after progress and footer
  };
  // Progress keeps its 4 rows and the footer 1, e.g. height 8 leaves the stage block 3 rows and
  // height 5 leaves none.
  for (const Case c : {Case{12, 6}, Case{8, 3}, Case{5, 0}}) {
    SCOPED_TRACE(c.height);
    // A taller buffer than the frame: nothing may appear below the frame.
    Buffer buf(Rect{0, 0, 40, 30});
    BuildView{running_build()}.render(Rect{0, 0, 40, c.height}, buf);
    EXPECT_TRUE(buf.row_text(0).starts_with("┌ Build Progress"));
    EXPECT_TRUE(buf.row_text(3).starts_with("└"));
    EXPECT_NE(buf.row_text(c.height - 1).find("q: plain"), std::string::npos);
    if (c.stage_rows > 0) {
      EXPECT_TRUE(buf.row_text(4).starts_with("┌ Stage 2/2: builder"));
      EXPECT_TRUE(buf.row_text(4 + c.stage_rows - 1).starts_with("└"));
    }
    for (int y = c.height; y < 30; ++y) {
      EXPECT_EQ(buf.row_text(y), std::string(40, ' ')) << y;
    }
  }
  // Degenerate frames draw what fits and nothing else.
  for (const Rect frame :
       {Rect{0, 0, 1, 1}, Rect{0, 0, 3, 30}, Rect{0, 0, 0, 0}}) {
    Buffer buf(Rect{0, 0, 5, 30});
    BuildView{running_build()}.render(frame, buf);
    // Columns past the frame's width must stay blank on every row.
    for (int y = 0; y < 30; ++y) {
      for (int x = frame.width; x < 5; ++x) {
        EXPECT_EQ(buf.at(x, y).symbol, " ");
      }
    }
  }
}

}  // namespace
}  // namespace orvane_builder::progress
