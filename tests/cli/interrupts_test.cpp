#include "cli/interrupts.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

namespace orvane_build {
namespace {

// The signal may be taken by the watcher's thread or still be pending when
// stop() runs; either way it is reported, and it is consumed: the test
// process survives the watcher's end, which unblocks the signals.
TEST(InterruptWatcher, StopReportsTheFirstSignalAndConsumesIt) {
  InterruptWatcher watcher([](int) {});
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_EQ(watcher.stop(), SIGTERM);
  EXPECT_EQ(watcher.stop(), SIGTERM);
}

TEST(InterruptWatcher, NoSignalNoStatus) {
  InterruptWatcher watcher([](int) {});
  EXPECT_EQ(watcher.stop(), 0);
}

TEST(WithSignalStatus, OnlyAFailureAfterASignalEndsWith128PlusIt) {
  EXPECT_TRUE(with_signal_status({}, SIGINT).has_value());
  const auto plain = with_signal_status(fail(Failure("Build failed")), 0);
  EXPECT_EQ(plain.error().exit_status(), 1);
  const auto interrupted =
      with_signal_status(fail(Failure("Build failed")), SIGTERM);
  EXPECT_EQ(interrupted.error().exit_status(), 143);
  EXPECT_EQ(interrupted.error().render(), "Build failed");
}

}  // namespace
}  // namespace orvane_build
