/*
 * Tests digest_context_sources, which hashes the sources of a copy within a build context for the
 * layer cache. The fixture builds a small tree in a temporary directory and uses its canonical
 * path as the context. Its helper joins relative sources onto that path. The tests fix which
 * changes must alter the digest (contents, modes, names, empty directories, link targets, a source
 * that appears) and which must not (times, files outside the sources, files the ignore rules
 * exclude).
 */
#include "builder/layer_cache/context_digest.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "support/temp_dir.hpp"

namespace orvane_builder::layer_cache {
namespace {

namespace fs = std::filesystem;

class ContextDigest : public ::testing::Test {
 protected:
  // dir is declared before context, so it already exists when fs::canonical resolves its path.
  ContextDigest() : context(fs::canonical(dir.path())) {
    dir.write("src/a.txt", "a");
    dir.write("src/sub/b.txt", "b");
    dir.write("src/debug.log", "log");
    dir.write("other.txt", "o");
  }

  // Relative sources are joined to the context before the call, as the calls in this file always
  // pass absolute paths.
  std::optional<std::string> digest(std::vector<std::string> sources,
                                    const IgnoreRules* ignore = nullptr) {
    for (auto& source : sources) {
      source = (context / source).string();
    }
    return digest_context_sources(context, sources, ignore);
  }

  orvane_test::TempDir dir;
  fs::path context;
};

TEST_F(ContextDigest, ChangesWithNamesContentsAndModesOnly) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    bool changes;
  };
  const Case cases[] = {
      {"content",
       [](const fs::path& c) { std::ofstream(c / "src/a.txt") << "A"; }, true},
      {"mode",
       [](const fs::path& c) {
         fs::permissions(c / "src/sub/b.txt", fs::perms::owner_exec,
                         fs::perm_options::add);
       },
       true},
      {"name",
       [](const fs::path& c) { fs::rename(c / "src/a.txt", c / "src/c.txt"); },
       true},
      {"empty directory",
       [](const fs::path& c) { fs::create_directory(c / "src/e"); }, true},
      {"link target",
       [](const fs::path& c) { fs::create_symlink("a.txt", c / "src/l"); },
       true},
      {"time",
       [](const fs::path& c) {
         fs::last_write_time(c / "src/a.txt", fs::file_time_type::clock::now() +
                                                  std::chrono::hours(2));
       },
       false},
      {"a file outside the sources",
       [](const fs::path& c) { std::ofstream(c / "other.txt") << "O"; }, false},
  };
  // Each case gets a fresh tree, so one case's change cannot leak into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orvane_test::TempDir fresh;
    const fs::path root = fs::canonical(fresh.path());
    fresh.write("src/a.txt", "a");
    fresh.write("src/sub/b.txt", "b");
    fresh.write("other.txt", "o");
    const std::vector<std::string> sources{(root / "src").string()};
    const auto before = digest_context_sources(root, sources, nullptr);
    c.change(root);
    const auto after = digest_context_sources(root, sources, nullptr);
    ASSERT_TRUE(before && after);
    // Only whether the digests differ is compared. For example, moving a.txt's time two hours
    // ahead must leave the digest equal.
    EXPECT_EQ(*before != *after, c.changes);
  }
}

TEST_F(ContextDigest, LeavesOutWhatTheIgnoreFileSurelyExcludes) {
  const auto rules = IgnoreRules::parse("src/*.log\n");
  const auto before = digest({"src"}, &rules);
  dir.write("src/debug.log", "changed");
  EXPECT_EQ(digest({"src"}, &rules), before);
  dir.write("src/a.txt", "changed");
  EXPECT_NE(digest({"src"}, &rules), before);
}

// src is excluded but src/sub/b.txt is brought back, so a.txt no longer counts while b.txt does.
// The excluded directory is still walked for its exception.
TEST_F(ContextDigest, ExceptionsBelowAnExcludedDirectoryCount) {
  const auto rules = IgnoreRules::parse("src\n!src/sub/b.txt\n");
  const auto before = digest({"."}, &rules);
  dir.write("src/a.txt", "changed");
  EXPECT_EQ(digest({"."}, &rules), before);
  dir.write("src/sub/b.txt", "changed");
  EXPECT_NE(digest({"."}, &rules), before);
}

// Under a glob, a change to debug.log, which *.txt does not match, still changes the digest, so
// the whole searched directory is hashed.
TEST_F(ContextDigest, AGlobTakesInTheWholeDirectoryItSearches) {
  const auto before = digest({"src/*.txt"});
  dir.write("src/debug.log", "changed");
  EXPECT_NE(digest({"src/*.txt"}), before);
}

// A symlink named as the source is followed, so changes in the files behind it count.
TEST_F(ContextDigest, FollowsALinkNamedAsTheSource) {
  fs::create_symlink("src", context / "link");
  const auto before = digest({"link"});
  dir.write("src/a.txt", "changed");
  EXPECT_NE(digest({"link"}), before);
}

// A missing source still gives a digest, not an empty optional. That digest changes once the file
// exists, even an empty one.
TEST_F(ContextDigest, AMissingSourceCountsUntilItAppears) {
  const auto before = digest({"late.txt"});
  ASSERT_TRUE(before.has_value());
  dir.write("late.txt", "");
  EXPECT_NE(digest({"late.txt"}), before);
}

}  // namespace
}  // namespace orvane_builder::layer_cache
