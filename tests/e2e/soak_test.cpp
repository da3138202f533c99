// Many orvane-build processes on one storage at once: builds of three
// Dockerfiles that share a stage (and one whose whole image is that stage),
// some with --no-cache, so that processes reach the same cache entries at
// the same time. Every build must succeed and leave no nameless image, no
// working container, and a cache that a later build uses whole.
//
// The CI run is small (ORVANE_SOAK_PROCESSES x ORVANE_SOAK_BUILDS, 3 x 3 by
// default); `make soak` sets ORVANE_SOAK_FULL=1 for 6 x 10.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "e2e_support.hpp"
#include "support/temp_dir.hpp"

namespace orvane_e2e {
namespace {

using orvane_test::TempDir;

int setting(const char* name, int fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    return fallback;
  }
  const int parsed = std::atoi(value);
  return parsed > 0 ? parsed : fallback;
}

// Images without any name, those a build's parents included (buildah's
// dangling filter leaves out an image that another image builds on).
std::set<std::string> nameless_images() {
  const auto r = buildah({"images", "--all", "--json", "--no-trunc"});
  std::set<std::string> out;
  const auto json = nlohmann::json::parse(r.out, nullptr, false);
  EXPECT_TRUE(json.is_array()) << r.out << r.err;
  if (!json.is_array()) {
    return out;
  }
  for (const auto& image : json) {
    const auto names = image.value("names", nlohmann::json::array());
    if (!names.is_array() || names.empty()) {
      out.insert(image.value("id", ""));
    }
  }
  return out;
}

constexpr const char* kShared =
    "FROM localhost/busybox AS shared\n"
    "RUN echo shared > /shared && sleep 0.2\n"
    "COPY input.txt /input.txt\n";

TEST(Soak, ConcurrentProcessesShareOneStorageAndLeaveNothingBehind) {
  const bool full = std::getenv("ORVANE_SOAK_FULL") != nullptr;
  const int processes = setting("ORVANE_SOAK_PROCESSES", full ? 6 : 3);
  const int builds = setting("ORVANE_SOAK_BUILDS", full ? 10 : 3);
  const unsigned seed = static_cast<unsigned>(
      std::chrono::system_clock::now().time_since_epoch().count());

  TempDir dir;
  dir.write("input.txt", "soak\n");
  // a and b build FROM the shared stage (its cache entry is a stage
  // commit); c's final image is that same stage (the entry is a tag).
  const std::vector<std::string> files{"a.Dockerfile", "b.Dockerfile",
                                       "c.Dockerfile"};
  dir.write(files[0], std::string(kShared) +
                          "FROM shared\nRUN echo a > /a\nLABEL soak=a\n");
  dir.write(files[1], std::string(kShared) +
                          "FROM shared\nRUN echo b > /b\nCOPY input.txt /b2\n");
  dir.write(files[2], kShared);

  const auto images_before = image_ids();
  const auto containers_before = container_ids();
  const auto nameless_before = nameless_images();

  std::mutex mutex;
  std::vector<std::string> failures;
  std::vector<std::string> tags;
  int no_cache_builds = 0;
  std::set<std::string> cached_files;
  const auto started = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> workers;
    for (int p = 0; p < processes; ++p) {
      workers.emplace_back([&, p] {
        std::mt19937 random(seed + static_cast<unsigned>(p));
        for (int b = 0; b < builds; ++b) {
          // The first build of each process uses the cache, on the files in
          // turn, so that every run makes entries for as many files as it
          // has processes; later ones pick at random and skip the cache a
          // third of the time.
          const std::string& file =
              b == 0 ? files[static_cast<std::size_t>(p) % files.size()]
                     : files[random() % files.size()];
          const bool no_cache = b > 0 && random() % 3 == 0;
          const std::string tag = "localhost/e2e-soak-" + std::to_string(p) +
                                  "-" + std::to_string(b);
          auto argv = our_build_command();
          argv.insert(argv.end(),
                      {"-f", (dir.path() / file).string(), "-t", tag});
          if (no_cache) {
            argv.push_back("--no-cache");
          }
          argv.push_back(dir.path().string());
          const auto r = run_process(argv);
          const std::lock_guard lock(mutex);
          tags.push_back(tag);
          no_cache_builds += no_cache ? 1 : 0;
          if (!no_cache && r.exit_code == 0) {
            cached_files.insert(file);
          }
          if (r.exit_code != 0) {
            failures.push_back(tag + " (" + file + "): exit " +
                               std::to_string(r.exit_code) + "\n" + r.err);
          }
        }
      });
    }
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::steady_clock::now() - started)
                           .count();

  EXPECT_TRUE(failures.empty()) << failures.size() << " builds failed; first:\n"
                                << failures.front();
  std::set<std::string> nameless;
  for (const auto& id : nameless_images()) {
    if (!nameless_before.contains(id)) {
      nameless.insert(id);
    }
  }
  EXPECT_TRUE(nameless.empty()) << nameless.size() << " nameless images";
  EXPECT_EQ(container_ids(), containers_before);

  // A warm build of each file that some build made entries for takes
  // every step from the cache. (With fewer processes than files, a file
  // may never have been built with the cache.)
  int warm_steps_run = 0;
  for (const auto& file : cached_files) {
    auto argv = our_build_command();
    const std::string tag = "localhost/e2e-soak-warm";
    argv.insert(argv.end(), {"-f", (dir.path() / file).string(), "-t", tag,
                             dir.path().string()});
    const auto warm = run_process(argv, {}, {"SPDLOG_LEVEL=debug"});
    tags.push_back(tag);
    EXPECT_EQ(warm.exit_code, 0) << file << "\n" << warm.err;
    if (ran_a_step(warm)) {
      ++warm_steps_run;
      ADD_FAILURE() << "the warm build of " << file << " ran a step:\n"
                    << warm.err;
    }
  }

  std::cout << "soak: " << processes << " processes x " << builds
            << " builds (" << no_cache_builds << " with --no-cache), seed "
            << seed << ", " << seconds << " s; failed builds "
            << failures.size() << ", nameless images " << nameless.size()
            << ", containers left "
            << (container_ids().size() - containers_before.size())
            << ", warm builds that ran a step " << warm_steps_run << "\n";

  for (const auto& tag : tags) {
    buildah({"rmi", tag});
  }
  remove_images_since(images_before);
}

}  // namespace
}  // namespace orvane_e2e
