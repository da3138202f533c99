/*
 * Tests PlainOutput, which turns build events into text lines, and the two ways it is driven:
 * print_events reads a channel into a stream, and start_plain_printer does that reading on a
 * jthread. Most tests feed a fixed event list through handle_event into a string stream and
 * compare the exact text, covering the two constructor flags (the first shows output and
 * completions, the second adds colour) and the prefixes used while stages overlap. The last tests
 * check that a failed stream is written to no more while the channel is still emptied, and that a
 * standard error pipe with no reader is not fatal.
 */
#include "builder/progress/plain_output.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <streambuf>
#include <vector>

#include "builder/progress/display.hpp"

namespace orvane_builder::progress {
namespace {

using namespace orvane_builder::image_build;

// A two-stage build with every kind of event.
std::vector<BuildEvent> two_stage_build() {
  // The list ends with both a BuildComplete and a BuildFailed, yet no expected text shows either,
  // and the second stage announces zero steps.
  return {
      StageStarted{0, std::nullopt, "alpine", 2, 2},
      InstructionStarted{0, 0, "RUN make", 2, 2},
      Output{"compiling", false},
      Output{"warning: x", true},
      InstructionComplete{0, 0, true},
      InstructionStarted{0, 1, "COPY greeting.txt .", 2, 2},
      InstructionComplete{0, 1, false},
      StageComplete{0},
      StageStarted{1, "final", "scratch", 2, 0},
      BuildComplete{"sha256:abc"},
      BuildFailed{"already streamed"},
  };
}

// The printer is taken by value, so each call works on its own copy and no state carries over
// between tests.
std::string print(const std::vector<BuildEvent>& events, PlainOutput printer) {
  std::ostringstream out;
  for (const auto& e : events) {
    printer.handle_event(e, out);
  }
  return out.str();
}

// In "[1/2] STEP 2/2" the first pair is stage index plus one over the stage count, and the second
// is step index plus one over the step count. Output lines are indented five spaces, and only a
// cached completion prints a line.
TEST(PlainOutput, ShowsStepsAsDockerfileTextWithCounters) {
  // The result and the failure are the command's to report: nothing here.
  EXPECT_EQ(print(two_stage_build(), PlainOutput{true, false}),
            "==> Stage 1: unnamed (alpine)\n"
            "[1/2] STEP 1/2: RUN make\n"
            "     compiling\n"
            "     warning: x\n"
            "     [cached]\n"
            "[1/2] STEP 2/2: COPY greeting.txt .\n"
            "  Stage 1 complete\n"
            "==> Stage 2: final (scratch)\n");
}

// The escapes are standard ANSI colours: cyan 36 for stage headers and "[cached]", yellow 33 for
// steps, green 32 for stage completion and dim 2 for stderr output, each closed by reset 0. The
// five-space indent stays outside the escapes, and stdout output is not coloured.
TEST(PlainOutput, WrapsColouredPiecesButNotTheirIndentation) {
  EXPECT_EQ(print(two_stage_build(), PlainOutput{true, true}),
            "\x1b[36m==> Stage 1: unnamed (alpine)\x1b[0m\n"
            "\x1b[33m[1/2] STEP 1/2: RUN make\x1b[0m\n"
            "     compiling\n"
            "     \x1b[2mwarning: x\x1b[0m\n"
            "     \x1b[36m[cached]\x1b[0m\n"
            "\x1b[33m[1/2] STEP 2/2: COPY greeting.txt .\x1b[0m\n"
            "\x1b[32m  Stage 1 complete\x1b[0m\n"
            "\x1b[36m==> Stage 2: final (scratch)\x1b[0m\n");
}

// With the first flag off, Output, InstructionComplete and StageComplete print nothing; only stage
// headers and step starts remain.
TEST(PlainOutput, NotVerboseSkipsOutputAndCompletions) {
  EXPECT_EQ(print(two_stage_build(), PlainOutput{false, false}),
            "==> Stage 1: unnamed (alpine)\n"
            "[1/2] STEP 1/2: RUN make\n"
            "[1/2] STEP 2/2: COPY greeting.txt .\n"
            "==> Stage 2: final (scratch)\n");
}

// Here Output carries its stage and step index, and the prefix is the stage name, or "stage N" for
// an unnamed stage. The stage-completion line itself is never prefixed.
TEST(PlainOutput, StagesRunningAtOnceNameTheirLines) {
  // Lines are prefixed only while two stages run: before the second starts
  // and once one is complete, they print as in a one-stage build.
  const std::vector<BuildEvent> events = {
      StageStarted{0, "tools", "alpine", 3, 1},
      InstructionStarted{0, 0, "RUN make", 3, 1},
      StageStarted{1, std::nullopt, "alpine", 3, 1},
      InstructionStarted{1, 0, "RUN test", 3, 1},
      Output{"compiling", false, 0, 0},
      Output{"ok", false, 1, 0},
      StageComplete{0},
      Output{"done", false, 1, 0},
  };
  EXPECT_EQ(print(events, PlainOutput{true, false}),
            "==> Stage 1: tools (alpine)\n"
            "[1/3] STEP 1/1: RUN make\n"
            "==> Stage 2: unnamed (alpine)\n"
            "[stage 2] [2/3] STEP 1/1: RUN test\n"
            "[tools]      compiling\n"
            "[stage 2]      ok\n"
            "  Stage 1 complete\n"
            "     done\n");
}

// A stream whose writes all fail, like a pipe whose reader has gone.
class BrokenPipe : public std::streambuf {
 public:
  // Counts every write the stream attempts, so the test can show that writing stopped.
  int attempts = 0;

 protected:
  // Reporting zero bytes written makes the ostream treat the write as failed and set its bad
  // state.
  std::streamsize xsputn(const char*, std::streamsize) override {
    ++attempts;
    return 0;
  }
  // Returning eof makes single-character writes fail the same way.
  int_type overflow(int_type) override {
    ++attempts;
    return traits_type::eof();
  }
};

TEST(PrintEvents, StopsWritingToAFailedStreamButDrainsEverything) {
  // Eleven events and one late warning are queued, then the only sender is dropped, so the channel
  // closes once they are read.
  auto [tx, rx] = channel<BuildEvent>();
  for (const auto& e : two_stage_build()) {
    tx.send(e);
  }
  tx.send(Output{"late warning", true});
  { auto gone = std::move(tx); }

  BrokenPipe broken;
  std::ostream out(&broken);
  print_events(rx, PlainOutput{true, false}, out);
  // One attempt: the first stage header failed, and no write was tried for any later event.
  EXPECT_EQ(broken.attempts, 1);  // the first line failed; no more tries
  std::optional<BuildEvent> left;
  // closed, rather than an open but empty channel, shows that print_events read every event even
  // though it printed none.
  EXPECT_EQ(rx.try_recv(left), TryRecv::closed);
}

TEST(PlainPrinterThread, EndsWhenTheLastSenderGoesWithoutAResult) {
  auto [tx, rx] = channel<BuildEvent>();
  std::ostringstream out;
  std::jthread printer =
      start_plain_printer(std::move(rx), PlainOutput{true, false}, out);
  tx.send(StageStarted{0, std::nullopt, "alpine"});
  tx.send(Output{"one", false});
  { auto gone = std::move(tx); }
  // join returns only because the thread ended once the sender was gone, although no result event
  // came.
  printer.join();
  EXPECT_EQ(out.str(), "==> Stage 1: unnamed (alpine)\n     one\n");
}

// Exits 0 when printing to a standard error whose reader has gone neither
// kills the process nor keeps the printer from finishing.
void print_into_closed_pipe() {
  // With SIGPIPE ignored, a write to the reader-less pipe fails with an error instead of ending
  // the process.
  std::signal(SIGPIPE, SIG_IGN);  // as the program's entry does
  int fds[2];
  // dup2 puts the pipe's write end on descriptor 2, so std::cerr writes into it; exit code 2 marks
  // a setup failure apart from 0 and 1.
  if (::pipe(fds) != 0 || ::dup2(fds[1], STDERR_FILENO) < 0) {
    std::exit(2);
  }
  ::close(fds[0]);
  auto [tx, rx] = channel<BuildEvent>();
  for (int i = 0; i < 10000; ++i) {
    tx.send(Output{"line", false});
  }
  tx.send(BuildComplete{"sha256:abc"});
  { auto gone = std::move(tx); }
  start_plain_printer(std::move(rx), PlainOutput{true, false}).join();
  // cerr in the bad state shows the printer did write to the broken pipe, and reaching exit shows
  // the process survived.
  std::exit(std::cerr.bad() ? 0 : 1);
}

TEST(PlainPrinterThreadDeathTest, ClosedStandardOutputIsNotFatal) {
  // EXPECT_EXIT runs this in a child process, so ignoring SIGPIPE and replacing descriptor 2 leave
  // the test runner untouched.
  EXPECT_EXIT(print_into_closed_pipe(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvane_builder::progress
