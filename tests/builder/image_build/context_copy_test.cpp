/*
 * Tests copy_into_root, which copies files from a build context into a container's root directory
 * itself, without buildah. The tests check that it matches `buildah copy`: the same digest,
 * owners, modes and rounded times, with links resolved from the container's own root. Each call
 * returns either an error, an empty optional when the request is of a form it does not reproduce
 * and so is left to buildah, or a result carrying the digest. The fixture builds a small context
 * tree and an empty root with /etc.
 */
#include "builder/image_build/context_copy.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>

#include "support/temp_dir.hpp"

namespace orvane_builder::image_build {
namespace {

namespace fs = std::filesystem;

// The copies run as root, as buildah's copier does: owners are set.
class ContextCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "setting owners needs root";
    }
    // The fixture buildah 1.28 printed the digests below for.
    context.write("a.txt", "a\n");
    // bin.sh is given the set-user-ID bit below, and private is given owner-only modes, so the
    // tests can check that these modes survive the copy.
    context.write("tree/bin.sh", "echo\n");
    context.write("tree/private/k", "k\n");
    // The link target is relative, so it must be copied unchanged rather than followed.
    fs::create_symlink("bin.sh", context.path() / "tree/link");
    ::chmod((context.path() / "tree/bin.sh").c_str(), 04755);
    ::chmod((context.path() / "tree/private/k").c_str(), 0600);
    ::chmod((context.path() / "tree/private").c_str(), 0700);
    // With /etc present in the root, "/etc/" is a directory that already exists, while "/new" and
    // "/multi" have to be created.
    fs::create_directories(root.path() / "etc");
  }

  // Makes each source an absolute path under the context. chown, chmod and ignore_file start
  // empty, and each test sets them as it needs.
  ContextCopy copy(std::vector<std::string> sources, std::string destination) {
    for (auto& source : sources) {
      source = (context.path() / source).string();
    }
    return ContextCopy{context.path(),
                       std::nullopt,
                       std::move(sources),
                       std::move(destination),
                       "/",
                       std::nullopt,
                       std::nullopt};
  }

  // lstat reports a link itself rather than its target. A failed call is recorded as a test
  // failure, and the zeroed stat is returned.
  struct stat stat_of(const std::string& path) const {
    struct stat st {};
    EXPECT_EQ(::lstat((root.path() / path).c_str(), &st), 0) << path;
    return st;
  }

  orvane_test::TempDir context;
  orvane_test::TempDir root;
};

TEST_F(ContextCopyTest, GivesBuildahsDigestsOwnersAndModes) {
  struct Case {
    std::vector<std::string> sources;
    std::string destination;
    std::optional<std::string> chown, chmod;
    std::string digest;  // as `buildah copy` printed it
  };
  // Copying the directory "tree" puts its contents straight into the destination (etc/bin.sh,
  // multi/private), not into a "tree" subdirectory.
  const std::vector<Case> cases{
      {{"a.txt"},
       "/new/renamed",
       {},
       {},
       "ec7444655d01dc4cdb3e5d57c04a14a883d997abdb5912e27bfede6442e7a3ab"},
      {{"tree"},
       "/etc/",
       {},
       {},
       "403c06fc1dd5e0f6e5c629b383305d486c2b9d2b27dd2e9d81560f44e5a49573"},
      {{"a.txt", "tree"},
       "/multi/",
       "7:8",
       "0640",
       "e4f9624c7d61b417c92f8478dc39b15781bb1ac63835aa7c11175f854742dcd9"},
  };
  for (const auto& c : cases) {
    auto request = copy(c.sources, c.destination);
    request.chown = c.chown;
    request.chmod = c.chmod;
    // The outer result carries errors. An inner empty optional would mean the request was left to
    // buildah, which none of these cases expects.
    const auto copied = copy_into_root(root.path(), request);
    ASSERT_TRUE(copied.has_value()) << copied.error().display();
    ASSERT_TRUE(copied->has_value()) << c.destination << " left to buildah";
    EXPECT_EQ((*copied)->digest, c.digest) << c.destination;
  }
  // A new file takes the destination's name in directories made for it.
  EXPECT_EQ(stat_of("new").st_mode & 07777, 0755U);
  // A plain context file keeps its ordinary mode, and the directory created for it gets 0755.
  EXPECT_EQ(stat_of("new/renamed").st_mode & 07777, 0644U);
  // The set-user-ID bit survives the change of owner, a directory keeps
  // its mode once its files are in, and a link stays a link.
  EXPECT_EQ(stat_of("etc/bin.sh").st_mode & 07777, 04755U);
  EXPECT_EQ(stat_of("etc/private").st_mode & 07777, 0700U);
  EXPECT_EQ(stat_of("etc/private/k").st_mode & 07777, 0600U);
  EXPECT_EQ(fs::read_symlink(root.path() / "etc/link"), "bin.sh");
  // --chown and --chmod reach everything, the directory made too, but a
  // link has no mode of its own.
  for (const char* path :
       {"multi", "multi/a.txt", "multi/private/k", "multi/link"}) {
    EXPECT_EQ(stat_of(path).st_uid, 7U) << path;
    EXPECT_EQ(stat_of(path).st_gid, 8U) << path;
  }
  // The destination directory takes the owner but keeps 0755, while directories copied from the
  // context, such as private, take the 0640 given.
  EXPECT_EQ(stat_of("multi").st_mode & 07777, 0755U);
  EXPECT_EQ(stat_of("multi/private").st_mode & 07777, 0640U);
  EXPECT_EQ(stat_of("multi/bin.sh").st_mode & 07777, 0640U);
}

TEST_F(ContextCopyTest, TimesAreRoundedToTheSecondAndWhatStoodThereIsReplaced) {
  // AT_SYMLINK_NOFOLLOW sets the time of the link itself, not the time of bin.sh it points to.
  const auto set_time = [&](const std::string& path, timespec mtime) {
    const std::array<timespec, 2> times{mtime, mtime};
    ASSERT_EQ(::utimensat(AT_FDCWD, (context.path() / path).c_str(),
                          times.data(), AT_SYMLINK_NOFOLLOW),
              0);
  };
  set_time("tree/bin.sh", {1000, 600'000'000});
  set_time("tree/link", {2000, 400'000'000});
  set_time("tree/private", {3000, 500'000'000});
  // A directory where a file goes and a link where a directory goes.
  fs::create_directories(root.path() / "etc/bin.sh/inner");
  fs::create_symlink("/elsewhere", root.path() / "etc/private");
  // The copy must remove what stood there, replacing the directory tree at etc/bin.sh with a file
  // and the link at etc/private with a real directory.
  ASSERT_TRUE(copy_into_root(root.path(), copy({"tree"}, "/etc")));
  // Times are rounded to the nearest second, with halves rounding up: 1000.6 becomes 1001, 2000.4
  // becomes 2000, and 3000.5 becomes 3001.
  EXPECT_EQ(stat_of("etc/bin.sh").st_mtim.tv_sec, 1001);
  EXPECT_TRUE(S_ISREG(stat_of("etc/bin.sh").st_mode));
  EXPECT_EQ(stat_of("etc/link").st_mtim.tv_sec, 2000);
  EXPECT_EQ(stat_of("etc/private").st_mtim.tv_sec, 3001);
  EXPECT_TRUE(S_ISDIR(stat_of("etc/private").st_mode));
}

TEST_F(ContextCopyTest, LinksInTheContainerNeverLeadOutOfItsRoot) {
  // If any file lands in this directory on the host, the copy escaped the container.
  orvane_test::TempDir outside;
  // The link's target exists on the host, and in the container too.
  fs::create_symlink(outside.path(), root.path() / "escape");
  fs::create_directories(root.path() / outside.path().relative_path());
  // There are more ".." steps than the root has levels. Resolved inside the container, they stop
  // at its root, as ".." does at "/".
  fs::create_symlink("../../../../../..", root.path() / "up");
  ASSERT_TRUE(copy_into_root(root.path(), copy({"a.txt"}, "/escape/")));
  ASSERT_TRUE(copy_into_root(root.path(), copy({"tree"}, "/up/t/")));
  // Neither copy wrote outside the container root.
  EXPECT_TRUE(fs::is_empty(outside.path()));
  // Resolved as the container sees them: from its own root.
  EXPECT_TRUE(
      fs::exists(root.path() / outside.path().relative_path() / "a.txt"));
  // /up/t/ resolved to /t/ inside the root, because climbing above the root stays at the root.
  EXPECT_TRUE(fs::exists(root.path() / "t/bin.sh"));
}

TEST_F(ContextCopyTest, FormsItDoesNotReproduceAreLeftToBuildahUntouched) {
  context.write("x.log", "x\n");
  fs::create_symlink("a.txt", context.path() / "to-a");
  fs::create_directories(context.path() / "hard");
  fs::create_hard_link(context.path() / "a.txt", context.path() / "hard/a");
  fs::create_directories(context.path() / "fifo");
  ASSERT_EQ(::mkfifo((context.path() / "fifo/f").c_str(), 0600), 0);
  // An ignore file with a "!" exception is one of the forms not reproduced, so this file exists to
  // trigger it.
  context.write("ignore-exception", "*.log\n!x.log\n");
  root.write("etc/file", "f\n");
  struct Case {
    std::string what;
    ContextCopy request;
  };
  auto named_owner = copy({"a.txt"}, "/o");
  named_owner.chown = "app:app";
  auto exception = copy({"a.txt"}, "/e");
  exception.ignore_file = context.path() / "ignore-exception";
  // A pattern, a link or hard link as the source, a fifo, an owner given by name, an ignore
  // exception, and a trailing-slash destination that is already a file: each must come back as an
  // empty optional, with nothing written.
  const std::vector<Case> cases{
      {"a pattern", copy({"*.txt"}, "/p/")},
      {"a link as the source", copy({"to-a"}, "/l")},
      {"a hard link", copy({"hard"}, "/h/")},
      {"a fifo", copy({"fifo"}, "/f/")},
      {"an owner by name", named_owner},
      {"an ignore file with an exception", exception},
      {"a file where a directory must be", copy({"a.txt"}, "/etc/file/")},
  };
  for (const auto& c : cases) {
    const auto result = copy_into_root(root.path(), c.request);
    ASSERT_TRUE(result.has_value()) << c.what;
    EXPECT_FALSE(result->has_value()) << c.what;
  }
  // Only what the test put in the root is left, which shows that no refused case wrote anything
  // before giving up.
  EXPECT_EQ(std::distance(fs::recursive_directory_iterator(root.path()),
                          fs::recursive_directory_iterator()),
            2);  // etc and etc/file
}

TEST_F(ContextCopyTest, AnInterruptEndsTheCopyWithItsError) {
  // The third argument is called during the copy. Here it always fails, so the copy stops, and the
  // failure it returned is passed back as the outer error.
  const auto copied = copy_into_root(root.path(), copy({"tree"}, "/t/"), [] {
    return Result<void>(fail(Interrupted{2}));
  });
  ASSERT_FALSE(copied.has_value());
  EXPECT_TRUE(std::holds_alternative<Interrupted>(copied.error().value()))
      << copied.error().display();
}

}  // namespace
}  // namespace orvane_builder::image_build
