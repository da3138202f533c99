#include "builder/buildah/storage_lock.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "support/temp_dir.hpp"

namespace orvane_builder::buildah {
namespace {

// Whether another process (util-linux flock) finds `file` locked.
bool locked_for_others(const std::filesystem::path& file) {
  const std::string command = "flock --nonblock " + file.string() + " true";
  const int status = std::system(command.c_str());
  return !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The lock holds against other processes while held, and only then; the
// directory is made on first use.
TEST(StorageLock, ExcludesOtherProcessesUntilReleased) {
  orvane_test::TempDir dir;
  const auto locks = dir.path() / "run.orvane-build";
  const auto file = locks / (cache_key_lock("abc") + ".lock");
  {
    auto held = StorageLock::acquire(locks, cache_key_lock("abc"));
    ASSERT_TRUE(held.has_value()) << held.error().display();
    EXPECT_TRUE(locked_for_others(file));
    auto moved = std::move(*held);  // the lock goes with the object
    EXPECT_TRUE(locked_for_others(file));
  }
  EXPECT_FALSE(locked_for_others(file));
  EXPECT_TRUE(StorageLock::acquire(locks, cache_key_lock("abc")).has_value());
}

TEST(StorageLock, AnUnusableDirectoryIsAnError) {
  orvane_test::TempDir dir;
  dir.write("file", "not a directory");
  const auto held = StorageLock::acquire(dir.path() / "file" / "locks", "x");
  ASSERT_FALSE(held.has_value());
  EXPECT_NE(held.error().display().find("Cannot lock"), std::string::npos)
      << held.error().display();
}

}  // namespace
}  // namespace orvane_builder::buildah
