/*
 * Tests helpers that check copy sources against the build context. resolve_context_source maps a
 * source to an absolute path inside the context, following links only as far as needed to reject
 * escapes, and returns a PathEscape error otherwise. is_missing_context_source tells a plain path
 * that does not exist apart from a pattern. find_ignore_file picks which ignore file applies, and
 * is_remote_source spots URLs and git sources.
 */
#include "builder/image_build/context_source.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace orvane_builder::image_build {
namespace {

namespace fs = std::filesystem;

TEST(ResolveContextSource, KeepsSourcesInsideTheContext) {
  orvane_test::TempDir root;
  // The canonical path is used so that the expected strings, built as ctx plus a suffix, match the
  // resolved paths even if the temporary directory lies behind a link.
  const fs::path ctx = fs::canonical(root.path()) / "ctx";
  fs::create_directories(ctx / "sub");
  root.write("ctx/a.txt", "a");
  root.write("outside.txt", "o");
  fs::create_symlink("../outside.txt", ctx / "link-out");
  fs::create_symlink("/etc", ctx / "link-abs-out");
  fs::create_symlink(ctx / "a.txt", ctx / "link-abs-in");
  fs::create_symlink("sub/../a.txt", ctx / "link-in");
  fs::create_symlink("..", ctx / "sub" / "up");
  fs::create_symlink("../..", ctx / "sub" / "upup");
  fs::create_symlink("loop-b", ctx / "loop-a");
  fs::create_symlink("loop-a", ctx / "loop-b");

  struct Case {
    const char* source;
    const char* expected;  // relative to ctx; nullptr: PathEscape
    bool missing = false;  // is_missing_context_source
  };
  // Resolution keeps a link's own path, not its target. "." gives the context itself, and a
  // trailing "/" is dropped. sub/up points back at ctx and is allowed, while sub/upup leaves it
  // and is refused.
  const Case cases[] = {
      {"a.txt", "/a.txt"},
      {"./sub/../a.txt", "/a.txt"},
      {"/a.txt", "/a.txt"},  // a leading "/" still means the context
      {".", ""},
      {"sub/", "/sub"},
      {"*.txt", "/*.txt"},  // a pattern: buildah expands it
      {"none-*.txt", "/none-*.txt"},
      {"missing/file", "/missing/file", true},
      {"/package.json", "/package.json", true},
      {"link-in", "/link-in"},
      {"link-abs-in", "/link-abs-in"},
      {"loop-a", "/loop-a"},  // there, as a link: buildah reports the loop
      {"../x", nullptr},
      {"sub/../../x", nullptr},
      {"/../x", nullptr},
      {"link-out", nullptr},
      {"link-abs-out/passwd", nullptr},
      {"sub/up/a.txt", "/sub/up/a.txt"},
      {"sub/upup/x", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const auto result = resolve_context_source(ctx, c.source);
    if (c.expected == nullptr) {
      ASSERT_FALSE(result.has_value());
      // The message quotes the source exactly as it was given.
      EXPECT_EQ(result.error().display(),
                std::string("Path escape attempt: '") + c.source +
                    "' escapes build context");
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().display();
      EXPECT_EQ(*result, ctx.string() + c.expected);
      // Only plain paths that do not exist count as missing; a pattern that matches nothing, such
      // as none-*.txt, does not.
      EXPECT_EQ(is_missing_context_source(c.source, *result), c.missing);
    }
  }
}

TEST(FindIgnoreFile, PrefersTheDockerfilesOwnThenContainerignore) {
  orvane_test::TempDir ctx;
  // With no ignore file present, the result is empty rather than a path that does not exist.
  EXPECT_EQ(find_ignore_file(ctx.path()), std::nullopt);
  ctx.write(".dockerignore", "x");
  EXPECT_EQ(find_ignore_file(ctx.path()), ctx.path() / ".dockerignore");
  ctx.write(".containerignore", "x");
  // .containerignore takes precedence over .dockerignore when both are present.
  EXPECT_EQ(find_ignore_file(ctx.path()), ctx.path() / ".containerignore");
  // The Dockerfile's own ignore file, beside it, wins.
  const auto dockerfile = ctx.write("sub/app.Dockerfile", "FROM a\n");
  // A Dockerfile without an ignore file of its own falls back to the context's files.
  EXPECT_EQ(find_ignore_file(ctx.path(), dockerfile),
            ctx.path() / ".containerignore");
  // The Dockerfile's own ignore file is its name followed by ".dockerignore", placed in the same
  // directory as the Dockerfile.
  ctx.write("sub/app.Dockerfile.dockerignore", "x");
  EXPECT_EQ(find_ignore_file(ctx.path(), dockerfile),
            ctx.path() / "sub/app.Dockerfile.dockerignore");
}

TEST(IsRemoteSource, RecognisesUrls) {
  EXPECT_TRUE(is_remote_source("https://example.invalid/a.tgz"));
  EXPECT_TRUE(is_remote_source("http://x/y"));
  // The git@host:path form counts as remote, even though it has no scheme.
  EXPECT_TRUE(is_remote_source("git@host:repo.git"));
  EXPECT_FALSE(is_remote_source("http.txt"));
  // A name merely starting with "http", or a scheme placed after a path prefix, is a local path.
  EXPECT_FALSE(is_remote_source("./https://x"));
}

}  // namespace
}  // namespace orvane_builder::image_build
