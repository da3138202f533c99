/*
 * Tests keep_source_owners, which runs after a copy and gives each copied entry in the destination
 * root the owner of the entry it came from in the source root. Sources and destination are paths
 * as seen from inside each root, so absolute links are resolved from that root. The tests check
 * directories, renamed files, patterns, links, entries that were already there, and the
 * set-user-ID bit.
 */
#include "builder/image_build/copy_owners.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace orvane_builder::image_build {
namespace {

namespace fs = std::filesystem;

// Defaulted == lets EXPECT_EQ compare a uid and gid pair in one check.
struct Owner {
  uid_t uid;
  gid_t gid;
  bool operator==(const Owner&) const = default;
};

// lstat reports the owner of a link itself, not the owner of its target.
Owner owner_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_uid, st.st_gid};
}

// lchown changes the link itself, so the source link can have an owner of its own.
void give(const fs::path& path, Owner owner) {
  ASSERT_EQ(::lchown(path.c_str(), owner.uid, owner.gid), 0) << path;
}

class CopyOwners : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "changing owners needs root";
    }
  }
  orvane_test::TempDir source;
  orvane_test::TempDir destination;
};

TEST_F(CopyOwners, CopiedEntriesGetTheirSourceOwnersAndNothingElseChanges) {
  source.write("out/f", "a");
  source.write("out/sub/g", "b");
  fs::create_symlink("f", source.path() / "out/link");
  give(source.path() / "out/f", {1000, 1000});
  give(source.path() / "out/sub", {1000, 1001});
  give(source.path() / "out/sub/g", {65534, 65534});
  give(source.path() / "out/link", {1000, 1000});
  // As buildah copy leaves them: all root's. /app/extra was there before.
  destination.write("app/f", "a");
  destination.write("app/sub/g", "b");
  destination.write("app/extra", "x");
  fs::create_symlink("f", destination.path() / "app/link");
  destination.write("single", "b");
  destination.write("many/f", "a");

  const struct {
    std::vector<std::string> sources;
    std::string destination;
  } copies[] = {
      {{"/out"}, "/app/"},                 // a directory's contents
      {{"/out/sub/g"}, "/single"},         // a file under a new name
      {{"/out/f", "/out/s*/"}, "/many/"},  // several sources, a pattern
  };
  for (const auto& copy : copies) {
    // Each entry names source paths inside source.path() and a destination inside
    // destination.path(), in the same form a copy instruction uses.
    ASSERT_TRUE(keep_source_owners(source.path(), destination.path(),
                                   {copy.sources, copy.destination}));
  }
  const fs::path& d = destination.path();
  EXPECT_EQ(owner_of(d / "app"), (Owner{0, 0}));  // the destination itself
  EXPECT_EQ(owner_of(d / "app/f"), (Owner{1000, 1000}));
  EXPECT_EQ(owner_of(d / "app/sub"), (Owner{1000, 1001}));
  EXPECT_EQ(owner_of(d / "app/sub/g"), (Owner{65534, 65534}));
  EXPECT_EQ(owner_of(d / "app/link"), (Owner{1000, 1000}));
  // An entry that did not come from the source keeps the owner it had.
  EXPECT_EQ(owner_of(d / "app/extra"), (Owner{0, 0}));
  EXPECT_EQ(owner_of(d / "single"), (Owner{65534, 65534}));
  EXPECT_EQ(owner_of(d / "many/f"), (Owner{1000, 1000}));
}

TEST_F(CopyOwners, LinksInsideTheContainerNeverReachTheHost) {
  orvane_test::TempDir host;
  host.write("victim", "v");
  source.write("out/f", "a");
  give(source.path() / "out/f", {1000, 1000});
  // An absolute link means the container's own root, not the host's.
  fs::create_directory_symlink(host.path(), destination.path() / "app");
  fs::create_directories(destination.path() / host.path().relative_path());
  destination.write((host.path().relative_path() / "victim").string(), "a");

  ASSERT_TRUE(keep_source_owners(source.path(), destination.path(),
                                 {{"/out/f"}, "/app/victim"}));
  // host/victim was created by this root-run test and is still owned by 0:0, so the host was not
  // touched.
  EXPECT_EQ(owner_of(host.path() / "victim"), (Owner{0, 0}));
  EXPECT_EQ(
      owner_of(destination.path() / host.path().relative_path() / "victim"),
      (Owner{1000, 1000}));
}

TEST_F(CopyOwners, TheSetUserIdBitOutlivesTheChangeOfOwner) {
  source.write("tool", "#!");
  give(source.path() / "tool", {1000, 1000});
  destination.write("tool", "#!");
  // The mode set here is 04741. On Linux, a change of owner clears the set-user-ID bit of such a
  // file even when root makes the change.
  fs::permissions(destination.path() / "tool",
                  fs::perms::set_uid | fs::perms::owner_all |
                      fs::perms::group_read | fs::perms::others_exec);

  ASSERT_TRUE(keep_source_owners(source.path(), destination.path(),
                                 {{"/tool"}, "/tool"}));
  EXPECT_EQ(owner_of(destination.path() / "tool"), (Owner{1000, 1000}));
  // The bit is still set after keep_source_owners changes the owner.
  EXPECT_TRUE((fs::status(destination.path() / "tool").permissions() &
               fs::perms::set_uid) != fs::perms::none);
}

}  // namespace
}  // namespace orvane_builder::image_build
