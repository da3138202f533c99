/*
 * Checks clean_path against pairs of input and expected result: empty becomes ".", repeated
 * slashes and "." parts drop, and ".." pops a part but never climbs above a leading "/".
 */
#include "builder/slash_path.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace orvane_builder {
namespace {

TEST(SlashPath, CleansLikeGo) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},           {"/", "/"},           {"//a//b/", "/a/b"},
      {"/a/./b/..", "/a"}, {"/../a", "/a"},      {"a/../..", ".."},
      {"./x/.", "x"},      {"a/b/../../c", "c"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(clean_path(input), expected);
  }
}

}  // namespace
}  // namespace orvane_builder
