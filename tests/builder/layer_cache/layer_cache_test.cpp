/*
 * Tests the layer cache's helpers: SHA-256 hashing with framed fields, reading cache entries from
 * an image listing, taking the base image id from inspect output, step keys that do not depend on
 * where the context and empty directory lie, the cost rule for cache points, and the claiming of
 * cache names per runner.
 */
#include "builder/layer_cache/layer_cache.hpp"

#include <gtest/gtest.h>

#include "builder/layer_cache/sha256.hpp"
#include "support/fake_runner.hpp"

namespace orvane_builder::layer_cache {
namespace {

using std::chrono::milliseconds;

// The first check is a fixed digest of "abc". field() frames each piece, so "ab"+"c" and "a"+"bc"
// must hash differently, unlike plain concatenation.
TEST(Sha256, MatchesTheReferenceAndFramesFields) {
  EXPECT_EQ(sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_NE(Sha256().field("ab").field("c").hex(),
            Sha256().field("a").field("bc").hex());
}

// Only names in the localhost/orvane-build-cache repository make entries, keyed by tag, and a
// "sha256:" prefix is stripped from the id. Other repositories, other registries, null names and
// non-object entries are skipped. Text that is not JSON gives an empty index.
TEST(CacheIndex, ReadsTheCacheNamesOfAnImageListing) {
  const auto index = CacheIndex::from_images_json(R"([
    {"id": "sha256:111", "names": ["localhost/orvane-build-cache:k1",
                                   "localhost/app:1"]},
    {"id": "222", "names": ["localhost/orvane-build-cache:k2"]},
    {"id": "333", "names": ["localhost/orvane-build-cache-other:k3",
                            "docker.io/orvane-build-cache:k4"]},
    {"id": "444", "names": null},
    "junk"
  ])");
  ASSERT_NE(index.find("k1"), nullptr);
  EXPECT_EQ(*index.find("k1"), "111");
  ASSERT_NE(index.find("k2"), nullptr);
  EXPECT_EQ(*index.find("k2"), "222");
  EXPECT_EQ(index.find("k3"), nullptr);
  EXPECT_EQ(index.find("k4"), nullptr);
  EXPECT_EQ(CacheIndex::from_images_json("not json").find("k1"), nullptr);
}

// The id is returned after its "sha256:" prefix. An empty id or input that is not an object gives
// nullopt.
TEST(InspectedImageId, ComesWithoutItsAlgorithm) {
  EXPECT_EQ(inspected_image_id(R"({"FromImageID": "sha256:abc"})"), "abc");
  EXPECT_EQ(inspected_image_id(R"({"FromImageID": ""})"), std::nullopt);
  EXPECT_EQ(inspected_image_id("[]"), std::nullopt);
}

// The KeyScope passes the context and the empty directory, so moving both leaves the key alone
// while a different source changes it. The last pair joins "src" to each context without a
// separator, and the two keys must still differ.
TEST(StepKey, IgnoresWhereTheContextAndTheEmptyDirectoryAre) {
  const dockerfile::Instruction instruction{
      dockerfile::WorkdirInstruction{"/x"}};
  const KeyState state;
  const auto key = [&](const std::string& context, const std::string& empty,
                       const std::string& source) {
    const std::vector<buildah::BuildahCommand> commands{
        buildah::BuildahCommand("copy")
            .arg("--contextdir")
            .arg(context)
            .arg(source)
            .arg(empty)};
    return step_key("prev", instruction, state, commands, "reads",
                    KeyScope{std::nullopt, '\\', context, empty});
  };
  const auto base = key("/a/ctx", "/tmp/e1", "/a/ctx/src");
  EXPECT_EQ(key("/b/other", "/tmp/e2", "/b/other/src"), base);
  EXPECT_NE(key("/a/ctx", "/tmp/e1", "/a/ctx/src2"), base);
  EXPECT_NE(key("/a/ctx", "/tmp/e1", "/a/ctxsrc"),
            key("/b", "/tmp/e1", "/bsrc"));
}

// A cache point needs a step to take at least 20 times the commit's cost: 19 s against 1 s fails,
// 20 s passes. A zero commit cost is raised to a floor, which by the last two checks lies above
// 0.5 ms and at most 100 ms.
TEST(CachePoint, IsWorthItOnlyAfterManyTimesTheCommitsCost) {
  EXPECT_FALSE(worth_a_cache_point(milliseconds(19'000), milliseconds(1000)));
  EXPECT_TRUE(worth_a_cache_point(milliseconds(20'000), milliseconds(1000)));
  // A commit is never taken to be nearly free.
  EXPECT_FALSE(worth_a_cache_point(milliseconds(10), milliseconds(0)));
  EXPECT_TRUE(worth_a_cache_point(milliseconds(2000), milliseconds(0)));
}

// Builds sharing a runner (a pipeline's) name a cache entry once; other
// runners, even one made where a freed one was, claim for themselves.
TEST(LayerCache, ACacheNameIsClaimedOncePerSharedRunner) {
  auto pipeline = std::make_shared<orvane_test::FakeRunner>();
  auto other = std::make_shared<orvane_test::FakeRunner>();
  // A claim succeeds only the first time a given runner names a key. A different runner claims the
  // same key again for itself.
  EXPECT_TRUE(claim_cache_key(pipeline, "k1"));
  EXPECT_FALSE(claim_cache_key(pipeline, "k1"));
  EXPECT_TRUE(claim_cache_key(pipeline, "k2"));
  EXPECT_TRUE(claim_cache_key(other, "k1"));
  pipeline.reset();
  auto later = std::make_shared<orvane_test::FakeRunner>();
  EXPECT_TRUE(claim_cache_key(later, "k1"));
}

}  // namespace
}  // namespace orvane_builder::layer_cache
