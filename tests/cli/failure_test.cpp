/*
 * Checks that a Failure built from a BuildError renders its added context, the error and its OS
 * cause joined by ": " on one line, and exits with status 1.
 */
#include "cli/failure.hpp"

#include <gtest/gtest.h>

namespace orvane_build {
namespace {

TEST(Failure, RendersTheChainOnOneLine) {
  using orvane_builder::BuildError;
  using orvane_builder::ContextRead;
  using orvane_builder::OsError;
  const auto f = Failure::from(BuildError(ContextRead{"/x", OsError{2, "gone"}}))
                     .context("Failed to initialize image builder");
  EXPECT_EQ(f.render(),
            "Failed to initialize image builder: Failed to read build context at "
            "'/x': gone: gone");
  EXPECT_EQ(f.exit_status(), 1);
}

}  // namespace
}  // namespace orvane_build
