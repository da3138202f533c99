/*
 * Tests the BuildState reducer: apply_event folds build events into stage and instruction records,
 * events_closed ends a build that never reported a result, and scroll_output moves the output
 * window. The cases pin down how out-of-order indices create placeholders, how events for missing
 * stages or instructions are dropped, and how output_scroll follows new output until the user
 * scrolls up.
 */
#include "builder/progress/build_state.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvane_builder::progress {
namespace {

using namespace orvane_builder::image_build;

// Appends the given number of identical output lines; with zero or fewer, nothing is added.
void add_output(BuildState& state, int lines) {
  for (int i = 0; i < lines; ++i) {
    apply_event(state, Output{"line", false});
  }
}

TEST(BuildState, StageStartedFillsPlaceholdersAndBecomesCurrent) {
  BuildState state;
  // Stage 2 arriving first adds stages 0 and 1 as unnamed placeholders with an empty base image.
  apply_event(state, StageStarted{2, "web", "node:20"});
  ASSERT_EQ(state.stages.size(), 3U);
  EXPECT_EQ(state.stages[0].index, 0U);
  EXPECT_EQ(state.stages[1].index, 1U);
  EXPECT_EQ(state.stages[1].base_image, "");
  EXPECT_FALSE(state.stages[1].name.has_value());
  EXPECT_EQ(state.stages[2].name, "web");
  EXPECT_EQ(state.stages[2].base_image, "node:20");
  EXPECT_EQ(state.current_stage, 2U);

  // Restarting a stage replaces it with a fresh one.
  apply_event(state, InstructionStarted{2, 1, "RUN x"});
  // Restarting stage 2 drops its instruction and resets current_instruction to 0.
  apply_event(state, StageStarted{2, std::nullopt, "alpine"});
  EXPECT_TRUE(state.stages[2].instructions.empty());
  EXPECT_EQ(state.current_instruction, 0U);
}

TEST(BuildState,
     InstructionEventsFillPendingPlaceholdersAndIgnoreUnknownStages) {
  BuildState state;
  // Instruction events for a stage that does not exist are dropped rather than creating one.
  apply_event(state, InstructionStarted{0, 0, "RUN a"});  // no stage yet
  apply_event(state, InstructionComplete{0, 0, false});
  EXPECT_TRUE(state.stages.empty());

  apply_event(state, StageStarted{0, std::nullopt, "alpine"});
  apply_event(state, InstructionStarted{0, 3, "RUN d"});
  const auto& list = state.stages[0].instructions;
  ASSERT_EQ(list.size(), 4U);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(list[static_cast<std::size_t>(i)].status,
              InstructionStatus(Pending{}));
    EXPECT_EQ(list[static_cast<std::size_t>(i)].text, "");
  }
  // Index 3 fills indices 0 to 2 with Pending placeholders, so the list has four entries and the
  // text gains a STEP 4/4 prefix.
  EXPECT_EQ(list[3].text, "STEP 4/4: RUN d");
  EXPECT_EQ(list[3].status, InstructionStatus(Running{}));
  EXPECT_EQ(state.current_instruction, 3U);

  apply_event(state, InstructionComplete{0, 3, true});
  apply_event(state, InstructionComplete{0, 9, false});  // no such instruction
  EXPECT_EQ(list[3].status, InstructionStatus(Complete{true}));
  apply_event(state, StageComplete{0});
  // StageComplete for a missing stage 7 is ignored as well.
  apply_event(state, StageComplete{7});
  EXPECT_TRUE(state.stages[0].complete);
}

TEST(BuildState, BuildFailedMarksOnlyARunningCurrentInstruction) {
  BuildState state;
  apply_event(state, StageStarted{0, std::nullopt, "alpine"});
  apply_event(state, InstructionStarted{0, 0, "RUN a"});
  // A failure marks the current instruction Failed only while it is Running; below, an already
  // completed one keeps Complete{false}.
  apply_event(state, BuildFailed{"exit 1"});
  EXPECT_TRUE(state.completed);
  EXPECT_EQ(state.error, "exit 1");
  EXPECT_EQ(state.stages[0].instructions[0].status,
            InstructionStatus(Failed{}));

  BuildState done;
  apply_event(done, StageStarted{0, std::nullopt, "alpine"});
  apply_event(done, InstructionStarted{0, 0, "RUN a"});
  apply_event(done, InstructionComplete{0, 0, false});
  apply_event(done, BuildFailed{"commit failed"});
  EXPECT_EQ(done.stages[0].instructions[0].status,
            InstructionStatus(Complete{false}));
}

TEST(BuildState, ClosedChannelWithoutResultIsAnUnexpectedEnd) {
  BuildState lost;
  // With neither BuildComplete nor BuildFailed seen, closing marks the build completed with an
  // error.
  events_closed(lost);
  EXPECT_TRUE(lost.completed);
  EXPECT_EQ(lost.error, "Build ended unexpectedly");

  BuildState built;
  apply_event(built, BuildComplete{"sha256:abc"});
  events_closed(built);
  EXPECT_FALSE(built.error.has_value());
  EXPECT_EQ(built.image_id, "sha256:abc");
}

TEST(BuildState, OutputStaysPinnedToTheEndUntilScrolledUp) {
  BuildState state;
  add_output(state, 9);
  EXPECT_EQ(state.output_scroll, 0U);
  add_output(state, 6);
  // The scroll page holds 10 lines: nine lines need no scrolling, and each line past the page
  // moves the window down by one while it is pinned to the end.
  EXPECT_EQ(state.output_scroll, 5U);  // 15 lines, last page from 5

  scroll_output(state, Scroll::line_up);
  add_output(state, 3);
  // line_up moved the window from 5 to 4 and unpinned it, so the new lines leave it there.
  EXPECT_EQ(state.output_scroll, 4U);  // left where the user put it

  scroll_output(state, Scroll::bottom);
  // Bottom re-pins the window: 18 lines, so the last page starts at 8.
  EXPECT_EQ(state.output_scroll, 8U);
  add_output(state, 1);
  EXPECT_EQ(state.output_scroll, 9U);
}

TEST(BuildState, ScrollingStaysWithinTheOutput) {
  struct Case {
    const char* name;
    int lines;
    std::size_t start;
    Scroll scroll;
    std::size_t expected;
  };
  // With 30 lines and a 10-line page the last page starts at 20; page moves go 10 lines, clamped
  // to 0 and 20, and with 9 lines every move stays at 0.
  const Case cases[] = {
      {"down with few lines", 9, 0, Scroll::line_down, 0},
      {"page down with few lines", 9, 0, Scroll::page_down, 0},
      {"end with few lines", 9, 0, Scroll::bottom, 0},
      {"up at top", 30, 0, Scroll::line_up, 0},
      {"down", 30, 3, Scroll::line_down, 4},
      {"down at last page", 30, 20, Scroll::line_down, 20},
      {"page up clamps", 30, 4, Scroll::page_up, 0},
      {"page up", 30, 15, Scroll::page_up, 5},
      {"page down clamps", 30, 15, Scroll::page_down, 20},
      {"home", 30, 15, Scroll::top, 0},
      {"end", 30, 2, Scroll::bottom, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BuildState state;
    add_output(state, c.lines);
    state.output_scroll = c.start;
    scroll_output(state, c.scroll);
    EXPECT_EQ(state.output_scroll, c.expected);
  }
}

}  // namespace
}  // namespace orvane_builder::progress
