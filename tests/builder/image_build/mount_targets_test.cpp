#include "builder/image_build/mount_targets.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace orvane_builder::image_build {
namespace {

namespace fs = std::filesystem;

TEST(MountTargets, RemovesOnlyWhatTheStepCreatedAndLeftEmpty) {
  orvane_test::TempDir root;
  orvane_test::TempDir host;  // stands for anything outside the container
  root.write("exists/keep", "k");
  fs::create_directories(root.path() / "deep");
  fs::create_directory_symlink(host.path(), root.path() / "link");

  const std::vector<std::string> targets{
      "/exists", "/new", "/deep/a/b", "/file", "/link/out", "/full", "/"};
  const auto missing = missing_targets(root.path(), targets);
  // Through a link nothing is known, so nothing will be touched.
  EXPECT_EQ(missing,
            (std::vector<std::string>{"/new", "/deep/a/b", "/file", "/full"}));

  // What buildah run leaves behind.
  fs::create_directories(root.path() / "new");
  fs::create_directories(root.path() / "deep/a/b");
  root.write("file", "");
  root.write("full", "written by the step");
  fs::create_directories(host.path() / "out");

  remove_empty_targets(root.path(), missing);
  EXPECT_FALSE(fs::exists(root.path() / "new"));
  EXPECT_FALSE(fs::exists(root.path() / "deep/a/b"));
  EXPECT_TRUE(fs::exists(root.path() / "deep/a"));  // parents stay, as with bud
  EXPECT_FALSE(fs::exists(root.path() / "file"));
  EXPECT_TRUE(fs::exists(root.path() / "full"));
  EXPECT_TRUE(fs::exists(root.path() / "exists/keep"));
  EXPECT_TRUE(fs::exists(host.path() / "out"));
}

}  // namespace
}  // namespace orvane_builder::image_build
