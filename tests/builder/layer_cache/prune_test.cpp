/*
 * Tests prune_cache against a fake buildah. The fake answers the `images` listing with JSON whose
 * created times are offsets from a fixed clock. Each test then reads back which `rmi` commands
 * were issued, what the returned report counts, and how lock files in a temporary directory
 * change. In these cases only names in the localhost/orvane-build-cache repository are removed,
 * age is measured from kNow, and a keep of nullopt removes every cache entry. In-use and other rmi
 * failures, unparseable listings, and the decimal size parser and formatter are covered too.
 */
#include "builder/layer_cache/prune.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/fake_runner.hpp"
#include "support/temp_dir.hpp"

namespace orvane_builder::layer_cache {
namespace {

using orvane_test::FakeRunner;
using namespace std::chrono_literals;

// A fixed clock one million seconds past the epoch; every created time in listing() is an offset
// from it, so entry ages never depend on the wall clock.
const auto kNow = std::chrono::system_clock::time_point(1'000'000s);

// Old and new entries, one that is also an image of its own, a repository
// whose name merely starts like the cache's, and an image of the user's.
std::string listing() {
  // Two days (2 × 86,400 s) before kNow, which is 827,200: older than a one-day keep window.
  const auto old_time = std::to_string(1'000'000 - 2 * 86'400);
  // One hour before kNow, which is 996,400: inside a one-day window, so such an entry goes only
  // when nothing is kept.
  const auto new_time = std::to_string(1'000'000 - 3'600);
  return R"([
    {"id": "a", "names": ["localhost/orvane-build-cache:old"],
     "size": "2.5 MB", "created": )" + old_time + R"(},
    {"id": "b", "names": ["localhost/orvane-build-cache:tagged", "localhost/app:1"],
     "size": "3 MB", "created": )" + old_time + R"(},
    {"id": "c", "names": ["localhost/orvane-build-cache:new"],
     "size": "1 kB", "created": )" + new_time + R"(},
    {"id": "d", "names": ["localhost/orvane-build-cache-x:old"],
     "size": "1 MB", "created": )" + old_time + R"(},
    {"id": "e", "names": ["localhost/mine:old"], "size": "1 MB", "created": )" +
         old_time + R"(}
  ])";
}

// Keeps the fake runner's recorded calls that begin with rmi, in the order they were issued, so a
// case can compare its removals as one list.
std::vector<std::string> removals(const FakeRunner& runner) {
  std::vector<std::string> out;
  for (const auto& call : runner.calls()) {
    if (call.starts_with("rmi")) {
      out.push_back(call);
    }
  }
  return out;
}

TEST(Prune, RemovesOnlyCacheNamesOlderThanKept) {
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> keep;
    std::vector<std::string> removed;
    std::uint64_t freed;
  };
  // With 24h kept the cutoff is 913,600, so a and b go and c stays, while d and e are never named.
  // Freed bytes use decimal units: a's 2.5 MB is 2,500,000, and adding c's 1 kB gives 2,501,000.
  const Case cases[] = {
      {"a day kept", 24h,
       {"rmi localhost/orvane-build-cache:old",
        "rmi localhost/orvane-build-cache:tagged"},
       2'500'000},
      {"all", std::nullopt,
       {"rmi localhost/orvane-build-cache:old",
        "rmi localhost/orvane-build-cache:tagged",
        "rmi localhost/orvane-build-cache:new"},
       2'501'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner runner;
    runner.reply_when("images", {listing(), "", 0});
    // The options are {keep, now}; passing kNow instead of reading the clock keeps every case
    // deterministic.
    const auto report = prune_cache(runner, {c.keep, kNow});
    ASSERT_TRUE(report.has_value()) << report.error().display();
    EXPECT_EQ(removals(runner), c.removed);
    EXPECT_EQ(report->removed.size(), c.removed.size());
    // The tagged image stays under its own name: it frees nothing.
    EXPECT_EQ(report->bytes_freed, c.freed);
  }
}

// An rmi that fails with exit 125 and the in-use message is listed in report->in_use, and pruning
// goes on. A different failure, here a locked database, makes the whole call return an error that
// carries buildah's stderr, and so does a listing that is not JSON.
TEST(Prune, AnEntryInUseStaysAndOtherFailuresStop) {
  FakeRunner runner;
  runner.reply_when("images", {listing(), "", 0});
  runner.reply_when(
      "rmi localhost/orvane-build-cache:old",
      {"", "Error: image used by 1234: image is in use by a container\n", 125});
  const auto report = prune_cache(runner, {std::nullopt, kNow});
  ASSERT_TRUE(report.has_value()) << report.error().display();
  EXPECT_EQ(report->in_use,
            std::vector<std::string>{"localhost/orvane-build-cache:old"});
  // After old is refused, tagged and new are still removed, and the refused entry is not counted
  // among the removals.
  EXPECT_EQ(report->removed.size(), 2u);

  FakeRunner broken;
  broken.reply_when("images", {listing(), "", 0});
  broken.reply_when("rmi localhost/orvane-build-cache:old",
                    {"", "Error: database is locked\n", 125});
  const auto failed = prune_cache(broken, {std::nullopt, kNow});
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().display().find("database is locked"),
            std::string::npos);

  FakeRunner garbled;
  garbled.reply_when("images", {"not json", "", 0});
  EXPECT_FALSE(prune_cache(garbled, {std::nullopt, kNow}).has_value());
}

// Sizes use decimal units as buildah prints them: 2.13 MB is 2.13 × 1,000,000 = 2,130,000. These
// cases reject text lacking either number or unit, a binary unit such as MiB, a negative number,
// and trailing text. format_bytes goes the other way: 2,501,000 prints as 2.5 MB, and 999 stays a
// plain byte count.
TEST(Prune, SizesAsBuildahPrintsThem) {
  EXPECT_EQ(parse_image_size("2.13 MB"), 2'130'000u);
  EXPECT_EQ(parse_image_size("512 B"), 512u);
  EXPECT_EQ(parse_image_size("1.5 kB"), 1'500u);
  EXPECT_EQ(parse_image_size("1 GB"), 1'000'000'000u);
  for (const char* bad : {"", "MB", "2.13", "2.13 MiB", "-1 MB", "1 MB x"}) {
    EXPECT_EQ(parse_image_size(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(format_bytes(0), "0 B");
  EXPECT_EQ(format_bytes(2'501'000), "2.5 MB");
  EXPECT_EQ(format_bytes(999), "999 B");
}

// A removed entry's lock loses its mark, so the next build names that entry
// without asking buildah first; an entry in use keeps it.
TEST(Prune, ARemovedEntryUnmarksItsLock) {
  // Lock files are named cache-<tag>.lock after each cache entry's tag, and each starts out
  // holding one byte, the mark.
  const orvane_test::TempDir locks;
  const auto lock_file = [&](const std::string& key) {
    return locks.path() / ("cache-" + key + ".lock");
  };
  for (const std::string key : {"old", "tagged", "new"}) {
    std::ofstream(lock_file(key)) << "n";
  }
  FakeRunner runner;
  // prune_cache receives only the runner and the options, so the lock directory reaches it through
  // the runner.
  runner.set_lock_directory(locks.path());
  runner.reply_when("images", {listing(), "", 0});
  runner.reply_when(
      "rmi localhost/orvane-build-cache:new",
      {"", "Error: image used by 1234: image is in use by a container\n", 125});
  ASSERT_TRUE(prune_cache(runner, {std::nullopt, kNow}).has_value());
  // A mark is gone when the file is empty: old and tagged were removed, while new, refused as in
  // use, keeps its one byte.
  EXPECT_EQ(std::filesystem::file_size(lock_file("old")), 0u);
  EXPECT_EQ(std::filesystem::file_size(lock_file("tagged")), 0u);
  EXPECT_EQ(std::filesystem::file_size(lock_file("new")), 1u);
}

}  // namespace
}  // namespace orvane_builder::layer_cache
