/*
 * Computes SipHash over a byte stream written in pieces. write packs bytes into little-endian
 * 64-bit blocks and feeds each full block to compress, holding up to seven leftover bytes in
 * tail_. finish runs the closing block and the finalization rounds on a copy. State binds
 * references to the four hasher words, so round() changes the hasher in place. Only SipHasher<1,
 * 3> and SipHasher<2, 4> are instantiated here, so other round counts have no definitions to link
 * against.
 */
#include "builder/dockerfile/siphash.hpp"

namespace orvane_builder::dockerfile {
namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) {
  // Callers pass only 13, 16, 17, 21 or 32, so neither shift reaches 64.
  return (x << b) | (x >> (64 - b));
}

struct State {
  std::uint64_t& v0;
  std::uint64_t& v1;
  std::uint64_t& v2;
  std::uint64_t& v3;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

}  // namespace

template <int C, int D>
SipHasher<C, D>::SipHasher(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

template <int C, int D>
void SipHasher<C, D>::compress(std::uint64_t block) {
  // These are references, not copies: each round writes straight into v0_..v3_, so the xor into
  // v3_ below is seen by the rounds.
  State s{v0_, v1_, v2_, v3_};
  v3_ ^= block;
  for (int i = 0; i < C; ++i) {
    s.round();
  }
  v0_ ^= block;
}

template <int C, int D>
void SipHasher<C, D>::write(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  total_size_ += size;
  std::size_t i = 0;
  // Top up a partial block first.
  while (tail_size_ != 0 && i < size) {
    tail_ |= static_cast<std::uint64_t>(bytes[i++]) << (8 * tail_size_);
    if (++tail_size_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_size_ = 0;
    }
  }
  for (; i + 8 <= size; i += 8) {
    std::uint64_t block = 0;
    // Byte i is the lowest, so the bytes 01 02 .. 08 form 0x0807060504030201.
    for (int k = 7; k >= 0; --k) {
      block = (block << 8) | bytes[i + static_cast<std::size_t>(k)];
    }
    compress(block);
  }
  for (; i < size; ++i) {
    tail_ |= static_cast<std::uint64_t>(bytes[i]) << (8 * tail_size_);
    ++tail_size_;
  }
}

template <int C, int D>
std::uint64_t SipHasher<C, D>::finish() const {
  // Working on a copy lets write continue after finish has been called.
  SipHasher copy = *this;
  // The last block: pending bytes, with the message length mod 256 on top.
  const std::uint64_t last = copy.tail_ | (copy.total_size_ << 56);
  copy.compress(last);
  copy.v2_ ^= 0xff;
  State s{copy.v0_, copy.v1_, copy.v2_, copy.v3_};
  for (int i = 0; i < D; ++i) {
    s.round();
  }
  return copy.v0_ ^ copy.v1_ ^ copy.v2_ ^ copy.v3_;
}

template class SipHasher<1, 3>;
template class SipHasher<2, 4>;

}  // namespace orvane_builder::dockerfile
