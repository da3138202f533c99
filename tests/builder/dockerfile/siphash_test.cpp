#include "builder/dockerfile/siphash.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace orvane_builder::dockerfile {
namespace {

constexpr std::uint64_t kRefK0 = 0x0706050403020100ULL;  // key bytes 00..07
constexpr std::uint64_t kRefK1 = 0x0f0e0d0c0b0a0908ULL;  // key bytes 08..0f

// The reference message of length n: bytes 00, 01, ..., n-1.
std::string reference_message(std::size_t n) {
  std::string m;
  for (std::size_t i = 0; i < n; ++i) {
    m += static_cast<char>(i);
  }
  return m;
}

TEST(SipHash, MatchesTheSipHash24ReferenceVectors) {
  struct Case {
    std::size_t length;
    std::uint64_t expected;
  };
  // From the reference implementation's test vectors, read as
  // little-endian 64-bit values.
  const Case cases[] = {
      {0, 0x726fdb47dd0e0e31ULL},  {1, 0x74f839c593dc67fdULL},
      {2, 0x0d6c8009d9a94f5aULL},  {3, 0x85676696d7fb7e2dULL},
      {4, 0xcf2794e0277187b7ULL},  {7, 0xab0200f58b01d137ULL},
      {8, 0x93f5f5799a932462ULL},  {9, 0x9e0082df0ba9e4b0ULL},
      {63, 0x958a324ceb064572ULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    SipHasher24 h(kRefK0, kRefK1);
    h.write(reference_message(c.length));
    EXPECT_EQ(h.finish(), c.expected);
  }
}

TEST(SipHash, SipHash13WithZeroKeysMatchesAnIndependentImplementation) {
  // Computed by CPython 3.11 (which hashes bytes with SipHash-1-3 and, with
  // PYTHONHASHSEED=0, a zero key).
  struct Case {
    std::string message;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"a", 0x407448d2b89b1813ULL},
      {"abc", 0xc03bc3a0042630f2ULL},
      {"abcdefgh", 0x3f7b849c0b8e35eaULL},
      {"abcdefghijklmnopq", 0x61c47e6da27eacccULL},
      {reference_message(64), 0x75e05fd5bbc870c6ULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.size());
    SipHasher13 h;
    h.write(c.message);
    EXPECT_EQ(h.finish(), c.expected);
  }
}

TEST(SipHash, ResultDependsOnlyOnTheConcatenatedBytes) {
  const std::string message = reference_message(63);
  SipHasher24 whole(kRefK0, kRefK1);
  whole.write(message);
  for (const std::size_t chunk : {1u, 3u, 7u, 9u}) {
    SCOPED_TRACE(chunk);
    SipHasher24 pieces(kRefK0, kRefK1);
    for (std::size_t i = 0; i < message.size(); i += chunk) {
      pieces.write(std::string_view(message).substr(i, chunk));
    }
    EXPECT_EQ(pieces.finish(), whole.finish());
  }
}

}  // namespace
}  // namespace orvane_builder::dockerfile
