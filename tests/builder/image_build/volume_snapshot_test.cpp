/*
 * Exercises VolumeSnapshot::take and restore together with the helpers runs_through_link and
 * make_volume_directory. take is given the root, the volume paths and a directory for copies.
 * restore is expected to put every volume back as it was. A fixture builds a root with an absolute
 * symlink and a volume owned by uid 1000 with mode 0750, plus separate temp directories for the
 * copies and for a host directory outside the root. Each test calls take, changes the root as a
 * RUN might, calls restore, and compares listings, contents, owners and modes.
 */
#include "builder/image_build/volume_snapshot.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "support/temp_dir.hpp"

namespace orvane_builder::image_build {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// What `dir` holds, relative, one entry each.
std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // Paths are made relative to dir, so nested entries read as "sub/s". The set makes the
    // iteration order irrelevant.
    out.insert(fs::relative(entry.path(), dir).string());
  }
  return out;
}

class VolumeSnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also skips the test body, so no test runs against a half-built root.
    if (::geteuid() != 0) {
      GTEST_SKIP() << "keeping owners needs root";
    }
    // /link leads to /real by an absolute link, which only resolves inside
    // the root; /outside is a host directory a link must never reach.
    fs::create_directory(root() / "real");
    fs::create_symlink("/real", root() / "link");
    root_dir.write("vol/b", "before");
    root_dir.write("vol/sub/s", "sub");
    // The owner 1000 and mode 0750 differ from the defaults, so the restore test can tell whether
    // ownership and permissions come back and not just contents.
    ASSERT_EQ(::chown((root() / "vol/b").c_str(), 1000, 1000), 0);
    fs::permissions(root() / "vol", fs::perms(0750));
  }
  const fs::path& root() const { return root_dir.path(); }

  // There are three separate trees: the build root, the place where take keeps its copies, and a
  // host directory that no restore may touch.
  orvane_test::TempDir root_dir;
  orvane_test::TempDir copies;
  orvane_test::TempDir outside;
};

TEST_F(VolumeSnapshotTest, UndoesWhatAStepWroteUnderTheVolumes) {
  auto snapshot = VolumeSnapshot::take(
      root(), {"/link/data", "/vol/", "/vol/sub", "/made/here"}, copies.path());
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().display();
  // Missing volumes are made where their paths lead, as bud makes them.
  EXPECT_TRUE(fs::is_directory(root() / "real/data"));
  EXPECT_TRUE(fs::is_symlink(root() / "link"));
  // made/here did not exist before take and is expected to be created with mode 0755.
  EXPECT_EQ(fs::status(root() / "made/here").permissions(), fs::perms(0755));

  // What a RUN might do.
  root_dir.write("real/data/x", "run");
  root_dir.write("vol/b", "changed");
  root_dir.write("vol/r", "run");
  fs::remove_all(root() / "vol/sub");
  fs::create_symlink("/etc", root() / "vol/l");
  fs::permissions(root() / "vol", fs::perms(0777));
  fs::remove(root() / "made/here");

  // After restore, everything the step added is gone: x under real/data, and r plus the /etc link
  // under vol. b regains its text and owner 1000, sub comes back with s, vol returns to 0750, and
  // made/here is a directory again.
  ASSERT_TRUE(snapshot->restore().has_value());
  EXPECT_EQ(listing(root() / "real/data"), std::set<std::string>{});
  EXPECT_EQ(listing(root() / "vol"),
            (std::set<std::string>{"b", "sub", "sub/s"}));
  EXPECT_EQ(read(root() / "vol/b"), "before");
  struct stat st {};
  ASSERT_EQ(::stat((root() / "vol/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(fs::status(root() / "vol").permissions(), fs::perms(0750));
  EXPECT_TRUE(fs::is_directory(root() / "made/here"));
  EXPECT_EQ(fs::status(root() / "made/here").permissions(), fs::perms(0755));
}

TEST_F(VolumeSnapshotTest, NeverFollowsALinkOutOfTheVolume) {
  outside.write("keep", "host file");
  auto snapshot = VolumeSnapshot::take(root(), {"/vol"}, copies.path());
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().display();
  // The step put a link where the volume was, and a link inside it.
  fs::remove_all(root() / "vol");
  fs::create_symlink(outside.path(), root() / "vol");
  // Once vol has become a symlink to the host directory, restore is expected to fail rather than
  // write through it, leaving the host file unchanged.
  EXPECT_FALSE(snapshot->restore().has_value());
  EXPECT_EQ(read(outside.path() / "keep"), "host file");

  fs::remove(root() / "vol");
  fs::create_directory(root() / "vol");
  fs::create_directory_symlink(outside.path(), root() / "vol/escape");
  // With a real vol holding a link to the host, restore succeeds, removes the escape link without
  // following it, and the host file keeps its text.
  ASSERT_TRUE(snapshot->restore().has_value());
  EXPECT_EQ(read(outside.path() / "keep"), "host file");
  EXPECT_EQ(listing(root() / "vol"),
            (std::set<std::string>{"b", "sub", "sub/s"}));
}

TEST_F(VolumeSnapshotTest, TellsAVolumeThatRunsThroughALink) {
  // The bool says whether reaching the path crosses a symlink inside the root. /link itself
  // counts, while paths with missing components and / do not.
  const std::pair<const char*, bool> cases[] = {
      {"/link/data", true}, {"/link", true},      {"/vol/sub", false},
      {"/vol/missing/x", false}, {"/missing/link", false}, {"/", false},
  };
  for (const auto& [path, linked] : cases) {
    EXPECT_EQ(runs_through_link(root(), path), linked) << path;
  }
}

TEST_F(VolumeSnapshotTest, AVolumeThatIsAFileIsAnErrorNamingIt) {
  root_dir.write("file", "x");
  // file is a regular file, so a directory below it cannot be made. The error must name the full
  // requested path, and take on /file is expected to fail as well.
  const auto made = make_volume_directory(root(), "/file/inside");
  ASSERT_FALSE(made.has_value());
  EXPECT_NE(made.error().display().find("/file/inside"), std::string::npos)
      << made.error().display();
  EXPECT_FALSE(
      VolumeSnapshot::take(root(), {"/file"}, copies.path()).has_value());
}

}  // namespace
}  // namespace orvane_builder::image_build
