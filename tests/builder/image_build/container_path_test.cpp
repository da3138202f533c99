/*
 * Tests resolve_workdir, which combines the current working directory with a requested one,
 * following the rules of `buildah bud`.
 */
#include "builder/image_build/container_path.hpp"

#include <gtest/gtest.h>

namespace orvane_builder::image_build {
namespace {

TEST(ContainerPath, ResolvesWorkdirsAsBuildahBudDoes) {
  struct Case {
    const char* current;
    const char* requested;
    const char* expected;
  };
  // A relative request is joined to the current directory and normalised, with an empty current
  // directory meaning "/". The last case shows that a current directory containing ".." is
  // normalised only once a relative path is joined to it.
  const Case cases[] = {
      {"/srv", "app", "/srv/app"},    {"", "app", "/app"},
      {"/srv", "./x/.", "/srv/x"},    {"/srv/app", "../lib", "/srv/lib"},
      {"/srv", "/a/b/", "/a/b/"},  // absolute ones stay as written
      {"/srv", "/a/../b", "/a/../b"}, {"/a/../b", "c", "/b/c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.current) + " + " + c.requested);
    EXPECT_EQ(resolve_workdir(c.current, c.requested), c.expected);
  }
}

}  // namespace
}  // namespace orvane_builder::image_build
