/*
 * Tests how KImagefiles and pipeline manifests are recognised: is_kimagefile_path judges by the
 * path, while looks_like_kimagefile and looks_like_pipeline judge by the text.
 */
#include "builder/kimage/file_kind.hpp"

#include <gtest/gtest.h>

namespace orvane_builder::kimage {
namespace {

TEST(FileKind, KImagefilePaths) {
  struct Case {
    const char* path;
    bool expected;
  };
  // Lowercase .yaml or .yml endings count, as does KImagefile as the name or inside it, even with
  // a trailing slash. Case matters, so a.YAML and kimagefile do not count. A bare .yaml or a path
  // with no file name does not count either.
  const Case cases[] = {
      {"app.yaml", true},
      {"x/app.yml", true},
      {"my.KImagefile.txt", true},
      {"KImagefile", true},
      {"Dockerfile", false},
      {"Dockerfile.yaml.bak", false},
      {".yaml", false},
      {"/", false},
      {"..", false},
      {"dir/KImagefile/", true},
      {"a.YAML", false},
      {"kimagefile", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_kimagefile_path(c.path), c.expected);
  }
}

TEST(FileKind, ContentDetection) {
  // Leading blank lines and indentation before the key are passed over. A capitalised key, or a
  // bare word with no colon, does not count.
  EXPECT_TRUE(looks_like_kimagefile("\n  base: alpine"));
  EXPECT_TRUE(looks_like_kimagefile("version: 1"));
  EXPECT_FALSE(looks_like_kimagefile("FROM alpine"));
  EXPECT_FALSE(looks_like_kimagefile("base"));
  EXPECT_FALSE(looks_like_kimagefile("Base: x"));
  // A manifest: images: at the start of some line, not indented.
  EXPECT_TRUE(looks_like_pipeline("version: 1\nimages:\n  a: {file: A}\n"));
  EXPECT_TRUE(looks_like_pipeline("images: {}"));
  // An indented images: key inside stages, or the word inside a RUN line, is not a manifest.
  EXPECT_FALSE(looks_like_pipeline("stages:\n  images:\n    base: a\n"));
  EXPECT_FALSE(looks_like_pipeline("FROM a\nRUN echo images:\n"));
}

}  // namespace
}  // namespace orvane_builder::kimage
