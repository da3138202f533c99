// A storage that fills up: a 64 MiB tmpfs holding a storage of its own. A
// step that fills it fails with one error naming the step and the full
// storage, leaves no container and no partial image, and once space is
// free again the next build succeeds.

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <fstream>

#include "e2e_support.hpp"
#include "support/temp_dir.hpp"

namespace orvane_e2e {
namespace {

namespace fs = std::filesystem;
using orvane_test::TempDir;

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    mount_ = dir_.path() / "tmpfs";
    fs::create_directories(mount_);
    ASSERT_EQ(::mount("tmpfs", mount_.c_str(), "tmpfs", 0, "size=64m"), 0)
        << "cannot mount a tmpfs (root needed)";
    mounted_ = true;
    storage_ = mount_ / "storage";
    const auto setup =
        run_process({std::string(ORVANE_E2E_DIR) + "/storage.sh", "setup",
                     storage_.string()});
    ASSERT_EQ(setup.exit_code, 0) << setup.err;
    conf_ = "CONTAINERS_STORAGE_CONF=" + (storage_ / "storage.conf").string();
  }
  void TearDown() override {
    if (mounted_) {
      run_process({std::string(ORVANE_E2E_DIR) + "/storage.sh", "cleanup",
                   storage_.string()});
      ::umount2(mount_.c_str(), MNT_DETACH);
    }
  }

  ProcessResult in_storage(std::vector<std::string> argv) const {
    return run_process(argv, {}, {conf_});
  }

  TempDir dir_;
  fs::path mount_;
  fs::path storage_;
  std::string conf_;
  bool mounted_ = false;
};

TEST_F(FullDisk, AStepThatFillsTheStorageFailsNamingItAndLeavesNothing) {
  struct Case {
    const char* name;
    const char* dockerfile;
    const char* step;
  };
  const Case cases[] = {
      {"RUN", "FROM localhost/busybox\n"
              "RUN dd if=/dev/zero of=/big bs=1M count=100\n",
       "step 1 (RUN dd if=/dev/zero of=/big bs=1M count=100)"},
      {"COPY", "FROM localhost/busybox\nCOPY big /big\n",
       "step 1 (COPY big /big)"},
      // The step fits; the layer the commit writes does not.
      {"commit", "FROM localhost/busybox\n"
                 "RUN dd if=/dev/zero of=/big bs=1M count=36\n",
       "during the commit of "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir context;
    context.write("Dockerfile", c.dockerfile);
    write_mib_file(context.path() / "big", 100);
    const auto images_before =
        in_storage({"buildah", "images", "--all", "--quiet"}).out;
    auto argv = our_build_command();
    argv.insert(argv.end(), {"--no-cache", context.path().string()});
    const auto full = in_storage(argv);
    EXPECT_EQ(full.exit_code, 1) << full.err;
    EXPECT_NE(full.err.find("no space left in the storage (" +
                            (storage_ / "root").string()),
              std::string::npos)
        << full.err;
    EXPECT_NE(full.err.find(c.step), std::string::npos) << full.err;
    EXPECT_EQ(in_storage({"buildah", "containers", "--quiet"}).out, "");
    EXPECT_EQ(in_storage({"buildah", "images", "--all", "--quiet"}).out,
              images_before);
    EXPECT_TRUE(fs::is_empty(storage_ / "root/.orvane-build-reserve"));

    // The space the step took is free again: the next build succeeds.
    context.write("Dockerfile", "FROM localhost/busybox\nRUN echo ok > /ok\n");
    const auto next = in_storage(argv);
    EXPECT_EQ(next.exit_code, 0) << next.err;
    in_storage({"buildah", "rmi", "--all", "--force"});
    const auto setup =
        run_process({std::string(ORVANE_E2E_DIR) + "/storage.sh", "setup",
                     storage_.string()});
    ASSERT_EQ(setup.exit_code, 0) << setup.err;
  }
}

// buildah writes run configurations to TMPDIR: when that is what is full,
// the error names it, not the storage, which has room.
TEST_F(FullDisk, AFullTemporaryDirectoryIsNamedNotTheStorage) {
  const fs::path temp = dir_.path() / "temp";
  fs::create_directories(temp);
  ASSERT_EQ(::mount("tmpfs", temp.c_str(), "tmpfs", 0, "size=1m"), 0);
  {
    std::ofstream fill(temp / "fill", std::ios::binary);
    fill << std::string((1 << 20) - (16 << 10), 'x');
  }
  TempDir context;
  context.write("Dockerfile", "FROM localhost/busybox\nRUN true\n");
  auto argv = our_build_command();
  argv.insert(argv.end(), {"--no-cache", context.path().string()});
  const auto full = run_process(argv, {}, {conf_, "TMPDIR=" + temp.string()});
  ::umount2(temp.c_str(), MNT_DETACH);
  EXPECT_EQ(full.exit_code, 1) << full.err;
  EXPECT_NE(full.err.find("no space left in the temporary directory (" +
                          temp.string()),
            std::string::npos)
      << full.err;
  EXPECT_NE(full.err.find("during step 1 (RUN true)"), std::string::npos);
  EXPECT_EQ(in_storage({"buildah", "containers", "--quiet"}).out, "");
}

}  // namespace
}  // namespace orvane_e2e
