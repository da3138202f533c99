#pragma once

// SipHash (Aumasson and Bernstein) with 64-bit output, fed incrementally.
// SipHasher<1, 3> is SipHash-1-3, SipHasher<2, 4> the original SipHash-2-4.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orvane_builder::dockerfile {

template <int CompressionRounds, int FinalizationRounds>
class SipHasher {
 public:
  explicit SipHasher(std::uint64_t k0 = 0, std::uint64_t k1 = 0);

  // Appends bytes to the message; the result only depends on the
  // concatenation of everything written, not on how it was split.
  void write(const void* data, std::size_t size);
  void write(std::string_view bytes) { write(bytes.data(), bytes.size()); }

  // The hash of everything written so far. Does not change the state.
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t block);

  std::uint64_t v0_;
  std::uint64_t v1_;
  std::uint64_t v2_;
  std::uint64_t v3_;
  std::uint64_t tail_ = 0;        // pending bytes, little-endian
  std::size_t tail_size_ = 0;     // 0..7
  std::uint64_t total_size_ = 0;  // only its low byte takes part
};

using SipHasher13 = SipHasher<1, 3>;
using SipHasher24 = SipHasher<2, 4>;

extern template class SipHasher<1, 3>;
extern template class SipHasher<2, 4>;

}  // namespace orvane_builder::dockerfile
