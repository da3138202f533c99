/*
 * Checks the summary text: the Tags line is left out when there are no tags, and milliseconds
 * print as seconds with one decimal, so 1234 gives 1.2 and 40 gives 0.0.
 */
#include "cli/build_summary.hpp"

#include <gtest/gtest.h>

namespace orvane_build {
namespace {

TEST(BuildSummary, PrintsTheResultLines) {
  orvane_builder::image_build::BuildResult result{"sha256id", {"a:1", "b"}, 7, 1234};
  EXPECT_EQ(build_summary(result),
            "\nImage ID: sha256id\nTags:     a:1, b\nLayers:   7\nTime:     1.2s\n");
  result.tags.clear();
  result.build_time_ms = 40;
  EXPECT_EQ(build_summary(result),
            "\nImage ID: sha256id\nLayers:   7\nTime:     0.0s\n");
}

}  // namespace
}  // namespace orvane_build
