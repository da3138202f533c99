/*
 * Tests ImageRef parsing and qualification, stage matching, and the mount spec text of RUN mounts.
 * ImageRef::parse splits a reference into name, tag and digest, and qualify() fills in the default
 * registry and library path before to_string() prints it.
 */
#include "builder/dockerfile/instruction.hpp"

#include <gtest/gtest.h>

namespace orvane_builder::dockerfile {
namespace {

using Reg = ImageRef::Registry;

TEST(ImageRef, Parse) {
  struct Case {
    const char* input;
    ImageRef expected;
  };
  // "scratch" is recognised after trimming and regardless of case, but only as the whole word.
  // When a digest is present, the tag stays inside the name. A colon before the last slash is a
  // port, not a tag.
  const Case cases[] = {
      {"  SCRATCH ", {ImageRef::Scratch{}}},
      {"scratch", {ImageRef::Scratch{}}},
      {"scratchy", {Reg{"scratchy", std::nullopt, std::nullopt}}},
      {"nginx:1.25", {Reg{"nginx", "1.25", std::nullopt}}},
      {"nginx@sha256:abc", {Reg{"nginx", std::nullopt, "sha256:abc"}}},
      {"nginx:1.25@sha256:abc", {Reg{"nginx:1.25", std::nullopt, "sha256:abc"}}},
      {"localhost:5000/app", {Reg{"localhost:5000/app", std::nullopt, std::nullopt}}},
      {"localhost:5000/app:2", {Reg{"localhost:5000/app", "2", std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(ImageRef::parse(c.input), c.expected);
  }
}

TEST(ImageRef, QualifyAndDisplay) {
  struct Case {
    const char* input;
    const char* expected;
  };
  // A single name gets docker.io/library and a name with one slash gets docker.io. A first part
  // that has a dot or a port, or is localhost, is kept as the registry.
  const Case cases[] = {
      {"nginx:1.25", "docker.io/library/nginx:1.25"},
      {"bitnami/redis", "docker.io/bitnami/redis"},
      {"ghcr.io/a/b", "ghcr.io/a/b"},
      {"localhost/app", "localhost/app"},
      {"localhost:5000/app", "localhost:5000/app"},
      {"myreg.example:443/x", "myreg.example:443/x"},
      {"scratch", "scratch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(ImageRef::parse(c.input).qualify().to_string(), c.expected);
  }
  // A stage reference qualifies to itself and prints as the bare stage name.
  EXPECT_EQ(ImageRef{ImageRef::Stage{"builder"}}.qualify().to_string(), "builder");
}

TEST(Stage, MatchesByNameOrIndex) {
  // The name is compared case-sensitively. The index is also accepted as a decimal number with
  // leading zeros or a plus sign, but not with a minus sign, trailing text, or a value too large
  // to parse.
  Stage named{0, "builder", ImageRef{ImageRef::Scratch{}}, std::nullopt, {}};
  EXPECT_TRUE(named.matches("builder"));
  EXPECT_TRUE(named.matches("0"));
  EXPECT_TRUE(named.matches("+0"));
  EXPECT_FALSE(named.matches("Builder"));
  Stage unnamed{2, std::nullopt, ImageRef{ImageRef::Scratch{}}, std::nullopt, {}};
  EXPECT_TRUE(unnamed.matches("2"));
  EXPECT_TRUE(unnamed.matches("02"));
  EXPECT_FALSE(unnamed.matches("02x"));
  EXPECT_FALSE(unnamed.matches("-2"));
  EXPECT_FALSE(unnamed.matches("99999999999999999999999"));
  // An unnamed stage's identifier() is its index written as a decimal number.
  const Stage third{3, std::nullopt, {}, std::nullopt, {}};
  EXPECT_EQ(third.identifier(), "3");
}

TEST(RunMount, MountSpec) {
  struct Case {
    RunMount mount;
    const char* expected;
  };
  // Optional parts appear only when set: sharing is written unless it is locked, ro and required
  // only when true, and a secret's target only when it is not empty.
  const Case cases[] = {
      {{RunMount::Cache{"/root/.npm", "npm", CacheSharing::private_, false}},
       "type=cache,target=/root/.npm,id=npm,sharing=private"},
      {{RunMount::Cache{"/c", std::nullopt, CacheSharing::locked, true}},
       "type=cache,target=/c,ro"},
      {{RunMount::Bind{"/t", "src", "builder", true}},
       "type=bind,target=/t,source=src,from=builder,ro"},
      {{RunMount::Tmpfs{"/tmp", 1024}}, "type=tmpfs,target=/tmp,tmpfs-size=1024"},
      {{RunMount::Secret{"", "npmrc", false}}, "type=secret,id=npmrc"},
      {{RunMount::Secret{"/s", "npmrc", true}}, "type=secret,id=npmrc,target=/s,required"},
      {{RunMount::Ssh{"", std::nullopt, false}}, "type=ssh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.mount.mount_spec(), c.expected);
  }
}

}  // namespace
}  // namespace orvane_builder::dockerfile
