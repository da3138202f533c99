#include "builder/image_build/run_user.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "builder/buildah/process.hpp"
#include "support/temp_dir.hpp"

namespace orvane_builder::image_build {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPasswd =
    "root:x:0:0:root:/root:/bin/sh\n"
    "app:x:1000:1001:app:/home/app:/bin/sh\n"
    "alias:x:1000:7:second name of 1000:/:/bin/sh\n";
constexpr const char* kGroup = "root:x:0:\napp:x:1001:\n";

std::optional<std::string> user_in(const orvane_test::TempDir& root,
                                   std::string_view userspec) {
  const buildah::UniqueFd fd(
      ::open(root.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return numeric_run_user(fd.get(), userspec);
}

// What buildah's lookups give, as it would find it: the first account of
// a UID, group 0 for a UID with none, a name looked up by name.
TEST(NumericRunUser, GivesTheIdsBuildahWouldFind) {
  orvane_test::TempDir root;
  root.write("etc/passwd", kPasswd);
  root.write("etc/group", kGroup);
  const struct {
    std::string_view userspec;
    std::optional<std::string> expected;
  } cases[] = {
      {"", "0:0"},
      {"root", "0:0"},
      {"0", "0:0"},
      {"app", "1000:1001"},
      {"alias", "1000:7"},
      {"1000", "1000:1001"},
      {"01000", "1000:1001"},
      {"4242", "4242:0"},
      {"nobody", std::nullopt},  // buildah fails it, with its words
      {"1000:0", std::nullopt},  // already numeric: one lookup
      {"app:app", std::nullopt},
      {"4294967296", std::nullopt},  // not a UID, so a name not found
  };
  for (const auto& c : cases) {
    EXPECT_EQ(user_in(root, c.userspec), c.expected) << c.userspec;
  }
}

// The reader stops at a line it cannot parse; a group listing the user
// (by substring, as buildah matches) adds groups that "UID:GID" would
// drop, so buildah keeps those.
TEST(NumericRunUser, ReadsTheFilesAsBuildahsReaderDoes) {
  const struct {
    const char* passwd;
    const char* group;
    std::string_view userspec;
    std::optional<std::string> expected;
  } cases[] = {
      {"# comment\nroot:x:0:5:root:/root:/bin/sh\n", "", "", "0:0"},
      {"\nroot:x:0:5:root:/root:/bin/sh\n", "", "root", std::nullopt},
      {"root:x:0:5:root:/root:/bin/sh\r\n", "", "", "0:5"},
      {"root:x:0:5:root:/root:/bin/sh", "", "", "0:5"},
      {"root:x:0:0:root:/root:/bin/sh\n", "wheel:x:10:root\n", "",
       std::nullopt},
      {"root:x:0:0:root:/root:/bin/sh\n", "wheel:x:10:rootless\n", "",
       std::nullopt},
      {"root:x:0:0:root:/root:/bin/sh\n", "bad line\nwheel:x:10:root\n", "",
       "0:0"},
      {"root:x:0:0:root:/root:/bin/sh\n", "wheel:x:10:other\n", "", "0:0"},
      {"", "wheel:x:10:root\n", "", "0:0"},  // no account: no groups
  };
  for (const auto& c : cases) {
    orvane_test::TempDir root;
    root.write("etc/passwd", c.passwd);
    root.write("etc/group", c.group);
    EXPECT_EQ(user_in(root, c.userspec), c.expected)
        << c.passwd << " / " << c.group << " / " << c.userspec;
  }
}

TEST(NumericRunUser, MissingFilesAreEmptyAndOddOnesAreLeftToBuildah) {
  orvane_test::TempDir bare;
  fs::create_directories(bare.path() / "bin");
  EXPECT_EQ(user_in(bare, ""), "0:0");
  EXPECT_EQ(user_in(bare, "app"), std::nullopt);

  // A link resolves inside the root, as in buildah's chroot.
  orvane_test::TempDir linked;
  linked.write("real/passwd", "root:x:0:3:root:/root:/bin/sh\n");
  fs::create_directories(linked.path() / "etc");
  fs::create_symlink("../../../real/passwd", linked.path() / "etc/passwd");
  EXPECT_EQ(user_in(linked, ""), "0:3");

  orvane_test::TempDir fifo;
  fs::create_directories(fifo.path() / "etc");
  ASSERT_EQ(::mkfifo((fifo.path() / "etc/passwd").c_str(), 0644), 0);
  EXPECT_EQ(user_in(fifo, ""), std::nullopt);

  orvane_test::TempDir long_line;
  long_line.write("etc/passwd", std::string(70000, 'x') + "\n");
  EXPECT_EQ(user_in(long_line, ""), std::nullopt);
}

}  // namespace
}  // namespace orvane_builder::image_build
