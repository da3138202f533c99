#include "builder/image_build/build_record.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "builder/image_build/build_resources.hpp"
#include "builder/image_build/storage_reserve.hpp"
#include "builder/log.hpp"
#include "support/fake_runner.hpp"
#include "support/temp_dir.hpp"

namespace orvane_builder::image_build {
namespace {

using orvane_test::FakeRunner;
using orvane_test::TempDir;

// A record left by a build whose process is gone: its containers and
// images are removed, with one INFO line, and the record goes; a live
// build's record (its lock held) is left alone, and goes with the build.
TEST(BuildRecord, WhatADeadBuildLeftIsRemovedAndALiveOneIsLeftAlone) {
  TempDir dir;
  const auto locks = dir.path() / "run.orvane-build";
  dir.write("run.orvane-build/builds/0123456789ab.lock", "");
  const auto graph = dir.path() / "root";
  dir.write("root/.orvane-build-reserve/0123456789ab", "reserved");
  dir.write("root/.orvane-build-reserve/fedcba987654", "reserved");
  // Its private directory goes; what is not one is left alone: a link to
  // a directory, another name, a relative path.
  const auto temp = dir.path() / "tmp";
  dir.write("tmp/orvane-build-0123456789ab-Xy12Zw/heredocs-a/0/f", "body");
  dir.write("tmp/keep/f", "kept");
  std::filesystem::create_directory_symlink(temp / "keep",
                                            temp / "orvane-build-link");
  const auto names = [&](std::initializer_list<std::string> paths) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& p : paths) {
      list.push_back(p);
    }
    return list.dump();
  };
  dir.write("run.orvane-build/builds/0123456789ab.json",
            R"({"build_id": "0123456789ab", "pid": 4242,
                "start_time": 99, "containers": ["ctr-a", "ctr-b"],
                "images": ["orvane-build-0123456789ab-stage-x", "id-1"],
                "directories": )" +
                names({(temp / "orvane-build-0123456789ab-Xy12Zw").string(),
                       (temp / "orvane-build-link").string(),
                       (temp / "keep").string(),
                       "orvane-build-relative",
                       (temp / "keep/../orvane-build-0123456789ab-Xy12Zw")
                           .string()}) +
                "}");
  std::vector<std::string> infos;
  log::set_capture([&](std::string_view, log::Level level, std::string_view m) {
    if (level == log::Level::info) {
      infos.emplace_back(m);
    }
  });
  FakeRunner runner;
  {
    BuildRecord live(locks, "fedcba987654");
    live.add_container("ctr-live");
    live.add_image("orvane-build-fedcba987654-stage-y");
    const auto dead = remove_dead_builds(runner, locks, graph);
    ASSERT_EQ(dead.size(), 1u);
    EXPECT_EQ(dead[0].build_id, "0123456789ab");
    EXPECT_FALSE(std::filesystem::exists(
        graph / ".orvane-build-reserve/0123456789ab"));
    EXPECT_TRUE(std::filesystem::exists(
        graph / ".orvane-build-reserve/fedcba987654"));
    EXPECT_EQ(dead[0].pid, 4242);
    EXPECT_EQ(dead[0].directories,
              std::vector<std::string>{
                  (temp / "orvane-build-0123456789ab-Xy12Zw").string()});
    EXPECT_FALSE(
        std::filesystem::exists(temp / "orvane-build-0123456789ab-Xy12Zw"));
    EXPECT_TRUE(std::filesystem::exists(temp / "keep/f"));
    EXPECT_EQ(dead[0].start_time, 99u);
    EXPECT_EQ(runner.calls(),
              (std::vector<std::string>{
                  "rm ctr-a", "rm ctr-b",
                  "rmi orvane-build-0123456789ab-stage-x id-1"}));
    EXPECT_FALSE(std::filesystem::exists(locks / "builds/0123456789ab.json"));
    EXPECT_TRUE(std::filesystem::exists(locks / "builds/fedcba987654.json"));
    // The live build is untouched by a second look.
    runner.clear_calls();
    EXPECT_TRUE(remove_dead_builds(runner, locks).empty());
    EXPECT_TRUE(runner.calls().empty());
  }
  log::set_capture(nullptr);
  EXPECT_TRUE(std::filesystem::is_empty(locks / "builds"));
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0],
            "Removed what 1 build whose process is gone left behind: 2 "
            "containers, 2 images, 1 directories (0123456789ab (pid 4242))");
}

// A record written by hand or damaged never stops a build: what it names
// of the expected types is removed, the rest ignored.
TEST(BuildRecord, ADamagedRecordIsReadAsFarAsItGoes) {
  TempDir dir;
  const auto locks = dir.path() / "run.orvane-build";
  dir.write("run.orvane-build/builds/a.json",
            R"({"build_id": 7, "pid": "x", "start_time": -1,
                "containers": ["ctr-a", 3, ""], "images": "none"})");
  dir.write("run.orvane-build/builds/b.json", "not json");
  dir.write("run.orvane-build/builds/c.json", "[1, 2]");
  FakeRunner runner;
  const auto dead = remove_dead_builds(runner, locks);
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(dead[0].build_id, "a");
  EXPECT_EQ(dead[0].pid, 0);
  EXPECT_EQ(runner.calls(), std::vector<std::string>{"rm ctr-a"});
  EXPECT_TRUE(std::filesystem::is_empty(locks / "builds"));
}

// The reserve holds real blocks in the storage's file system while the
// build runs and is given back before the first container is removed: on
// a full disk, buildah needs that room to remove it.
TEST(BuildRecord, TheReserveIsGivenBackBeforeTheCleanUp) {
  TempDir dir;
  const auto graph = dir.path() / "root";
  const auto reserve = StorageReserve::path(graph, "0123456789ab");
  auto runner = std::make_shared<FakeRunner>();
  bool held_at_rm = true;
  runner->on_call([&](const std::string& call, const auto*)
                      -> std::optional<Result<FakeRunner::CommandOutput>> {
    if (call.starts_with("rm ")) {
      held_at_rm = std::filesystem::exists(reserve);
    }
    return std::nullopt;
  });
  {
    BuildResources resources(runner, runner);
    resources.keep_record(dir.path() / "run.orvane-build", graph,
                          "0123456789ab");
    struct stat st {};
    ASSERT_EQ(::stat(reserve.c_str(), &st), 0);
    EXPECT_GE(static_cast<std::uintmax_t>(st.st_blocks) * 512,
              StorageReserve::kBytes);
    ASSERT_TRUE(resources.create_container("localhost/busybox"));
  }
  EXPECT_EQ(runner->calls().back().substr(0, 3), "rm ");
  EXPECT_FALSE(held_at_rm);
  EXPECT_FALSE(std::filesystem::exists(reserve));
}

TEST(BuildRecord, WithoutADirectoryNothingIsRecordedOrRemoved) {
  FakeRunner runner;
  BuildRecord record(std::nullopt, "0123456789ab");
  record.add_container("ctr-1");
  EXPECT_TRUE(remove_dead_builds(runner, std::nullopt).empty());
  EXPECT_TRUE(runner.calls().empty());
  EXPECT_GT(process_start_time(), 0u);
}

}  // namespace
}  // namespace orvane_builder::image_build
