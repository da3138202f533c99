#include "builder/image_build/build_id.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace orvane_builder::image_build {
namespace {

TEST(BuildId, IsTheStartOfSha256OverTheLittleEndianFields) {
  // Reference values from Python's hashlib over the same 28 bytes.
  EXPECT_EQ(make_build_id(0, 0, 0), "3addfb141cd7");
  EXPECT_EQ(make_build_id(0x0102030405060708, 0x11223344, 5), "bb285c4fde69");
  EXPECT_EQ(make_build_id(1765555555123456789ULL, 4242, 7), "0e0e7d2e9887");
}

TEST(BuildId, ConsecutiveIdsDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = next_build_id();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}"))) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace orvane_builder::image_build
