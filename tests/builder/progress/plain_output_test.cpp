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
  return {
      StageStarted{0, std::nullopt, "alpine"},
      InstructionStarted{0, 0, "RUN make"},
      Output{"compiling", false},
      Output{"warning: x", true},
      InstructionComplete{0, 0, true},
      InstructionComplete{0, 1, false},
      StageComplete{0},
      StageStarted{1, "final", "scratch"},
      BuildComplete{"sha256:abc"},
  };
}

struct Printed {
  std::string out;
  std::string err;
};

Printed print(const std::vector<BuildEvent>& events, PlainOutput printer) {
  std::ostringstream out;
  std::ostringstream err;
  for (const auto& e : events) {
    printer.handle_event(e, out, err);
  }
  return {out.str(), err.str()};
}

TEST(PlainOutput, PrintsEachEventWithoutColour) {
  const Printed p = print(two_stage_build(), PlainOutput{true, false});
  EXPECT_EQ(p.out,
            "==> Stage 1: unnamed (alpine)\n"
            "  -> RUN make\n"
            "     compiling\n"
            "     [cached]\n"
            "  Stage 1 complete\n"
            "==> Stage 2: final (scratch)\n"
            "\n"
            "Build complete: sha256:abc\n");
  EXPECT_EQ(p.err, "     warning: x\n");
}

TEST(PlainOutput, WrapsColouredPiecesButNotTheirIndentation) {
  const Printed p = print(two_stage_build(), PlainOutput{true, true});
  EXPECT_EQ(p.out,
            "\x1b[36m==> Stage 1: unnamed (alpine)\x1b[0m\n"
            "\x1b[33m  -> RUN make\x1b[0m\n"
            "     compiling\n"
            "     \x1b[36m[cached]\x1b[0m\n"
            "\x1b[32m  Stage 1 complete\x1b[0m\n"
            "\x1b[36m==> Stage 2: final (scratch)\x1b[0m\n"
            "\n"
            "\x1b[32mBuild complete: sha256:abc\x1b[0m\n");
  EXPECT_EQ(p.err, "     \x1b[2mwarning: x\x1b[0m\n");
}

TEST(PlainOutput, FailureGoesToStandardErrorAfterAnEmptyLine) {
  const std::vector<BuildEvent> events = {BuildFailed{"exit status 1"}};
  const Printed plain = print(events, PlainOutput{true, false});
  EXPECT_EQ(plain.out, "\n");
  EXPECT_EQ(plain.err, "Build failed: exit status 1\n");
  const Printed coloured = print(events, PlainOutput{true, true});
  EXPECT_EQ(coloured.out, "\n");
  EXPECT_EQ(coloured.err, "\x1b[31mBuild failed: exit status 1\x1b[0m\n");
}

TEST(PlainOutput, QuietSkipsOutputAndCompletions) {
  const Printed p = print(two_stage_build(), PlainOutput{false, false});
  EXPECT_EQ(p.out,
            "==> Stage 1: unnamed (alpine)\n"
            "  -> RUN make\n"
            "==> Stage 2: final (scratch)\n"
            "\n"
            "Build complete: sha256:abc\n");
  EXPECT_EQ(p.err, "");
}

// A stream whose writes all fail, like a pipe whose reader has gone.
class BrokenPipe : public std::streambuf {
 public:
  int attempts = 0;

 protected:
  std::streamsize xsputn(const char*, std::streamsize) override {
    ++attempts;
    return 0;
  }
  int_type overflow(int_type) override {
    ++attempts;
    return traits_type::eof();
  }
};

TEST(PrintEvents, StopsWritingToAFailedStreamButDrainsEverything) {
  auto [tx, rx] = channel<BuildEvent>();
  for (const auto& e : two_stage_build()) {
    tx.send(e);
  }
  tx.send(Output{"late warning", true});
  { auto gone = std::move(tx); }

  BrokenPipe broken;
  std::ostream out(&broken);
  std::ostringstream err;
  print_events(rx, PlainOutput{true, false}, out, err);
  EXPECT_EQ(broken.attempts, 1);  // the first line failed; no more tries
  EXPECT_EQ(err.str(), "     warning: x\n     late warning\n");
  std::optional<BuildEvent> left;
  EXPECT_EQ(rx.try_recv(left), TryRecv::closed);
}

TEST(PlainPrinterThread, EndsWhenTheLastSenderGoesWithoutAResult) {
  auto [tx, rx] = channel<BuildEvent>();
  std::ostringstream out;
  std::ostringstream err;
  std::jthread printer =
      start_plain_printer(std::move(rx), PlainOutput{true, false}, out, err);
  tx.send(StageStarted{0, std::nullopt, "alpine"});
  tx.send(Output{"one", false});
  { auto gone = std::move(tx); }
  printer.join();
  EXPECT_EQ(out.str(), "==> Stage 1: unnamed (alpine)\n     one\n");
}

// Exits 0 when printing to a standard output whose reader has gone neither
// kills the process nor keeps the printer from finishing.
void print_into_closed_pipe() {
  std::signal(SIGPIPE, SIG_IGN);  // as the program's entry does
  int fds[2];
  if (::pipe(fds) != 0 || ::dup2(fds[1], STDOUT_FILENO) < 0) {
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
  std::exit(std::cout.bad() ? 0 : 1);
}

TEST(PlainPrinterThreadDeathTest, ClosedStandardOutputIsNotFatal) {
  EXPECT_EXIT(print_into_closed_pipe(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvane_builder::progress
