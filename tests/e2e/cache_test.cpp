// The layer cache against the real buildah: a rebuild reuses what did not
// change and nothing stale, --no-cache leaves the cache alone, and the
// README's prune recipe removes the cache entries and nothing else.

#include <gtest/gtest.h>

#include <fstream>

#include "e2e_support.hpp"
#include "support/temp_dir.hpp"

namespace orvane_e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDockerfile = R"(FROM localhost/busybox AS builder
COPY src/ /src/
RUN cat /src/*.txt > /built.txt
FROM localhost/busybox
ARG GREETING=hello
COPY --from=builder /built.txt /app/built.txt
RUN echo "$GREETING" > /app/greeting.txt
)";

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

class LayerCache : public ::testing::Test {
 protected:
  LayerCache() {
    prune_cache();
    dir.write("Dockerfile", kDockerfile);
    dir.write("src/a.txt", "v1\n");
    dir.write("src/debug.log", "log\n");
    dir.write(".dockerignore", "src/*.log\n");
    images_before = image_ids();
  }
  ~LayerCache() override {
    buildah({"rmi", kTag});
    prune_cache();
  }

  // Builds and returns the number of instructions taken from the cache.
  std::size_t build(std::vector<std::string> extra = {}) {
    auto argv = our_build_command();
    argv.insert(argv.end(), {"-t", kTag});
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(dir.path().string());
    const auto r = run_process(argv);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return count(r.err, "[cached]");
  }

  std::string file(const std::string& path) {
    const auto snapshot = snapshot_rootfs(kTag);
    const auto it = snapshot.find(path);
    return it == snapshot.end() ? "(missing)" : it->second.content;
  }

  static constexpr const char* kTag = "localhost/e2e-layer-cache";
  orvane_test::TempDir dir;
  std::set<std::string> images_before;
};

TEST_F(LayerCache, ReusesWhatDidNotChangeAndNothingStale) {
  EXPECT_EQ(build(), 0u);
  EXPECT_EQ(file("/app/built.txt"), "v1\n");
  // The builder stage is only copied from, so it is not committed; the
  // final stage's entry covers it.
  EXPECT_EQ(cache_entry_ids().size(), 1u);
  EXPECT_EQ(build(), 5u);
  dir.write("src/debug.log", "ignored\n");
  EXPECT_EQ(build(), 5u);

  // The final stage sees the new argument, and reads the builder stage
  // again, which has no entry of its own.
  EXPECT_EQ(build({"--build-arg", "GREETING=hi"}), 0u);
  EXPECT_EQ(file("/app/greeting.txt"), "hi\n");

  dir.write("src/a.txt", "v2\n");
  EXPECT_EQ(build({"--build-arg", "GREETING=hi"}), 0u);
  EXPECT_EQ(file("/app/built.txt"), "v2\n");
  EXPECT_EQ(file("/app/greeting.txt"), "hi\n");

  EXPECT_EQ(garbage_since(images_before, {}), std::set<std::string>{})
      << "images left behind that are neither the result nor cache entries";
}

TEST_F(LayerCache, NoCacheLeavesTheCacheAlone) {
  EXPECT_EQ(build(), 0u);
  const auto entries = cache_entry_ids();
  EXPECT_EQ(entries.size(), 1u);  // the final stage's
  EXPECT_EQ(build({"--no-cache"}), 0u);
  EXPECT_EQ(cache_entry_ids(), entries);
  EXPECT_EQ(file("/app/built.txt"), "v1\n");
}

TEST_F(LayerCache, PruningRemovesTheEntriesAndKeepsTheImage) {
  EXPECT_EQ(build(), 0u);
  const auto result = inspect_image(kTag).value("FromImageID", "");
  const auto entries = cache_entry_ids();
  ASSERT_FALSE(entries.empty());
  // Entries just made are kept by default.
  const auto young = run_process({env("ORVANE_BUILD"), "prune"});
  EXPECT_EQ(young.exit_code, 0) << young.out << young.err;
  EXPECT_NE(young.out.find("Removed 0 cache entries, freed 0 B"),
            std::string::npos)
      << young.out;
  EXPECT_EQ(cache_entry_ids(), entries);

  const auto all = run_process({env("ORVANE_BUILD"), "prune", "--all"});
  EXPECT_EQ(all.exit_code, 0) << all.out << all.err;
  EXPECT_NE(all.out.find("Removed localhost/orvane-build-cache:"),
            std::string::npos)
      << all.out;
  EXPECT_NE(all.out.find("Removed " + std::to_string(entries.size()) +
                         " cache entries, freed "),
            std::string::npos)
      << all.out;
  EXPECT_TRUE(cache_entry_ids().empty());
  EXPECT_EQ(inspect_image(kTag).value("FromImageID", ""), result);
  const auto images_now = image_ids();
  for (const auto& id : images_before) {
    EXPECT_TRUE(images_now.contains(id)) << id;
  }
  EXPECT_EQ(build(), 0u);
}

}  // namespace
}  // namespace orvane_e2e
