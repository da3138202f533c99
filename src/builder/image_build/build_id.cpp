/*
 * Derives build identifiers by hashing the time, process id and a process-wide counter with
 * SHA-256 through OpenSSL's EVP interface; next_build_id gathers the inputs, make_build_id hashes
 * them.
 */
#include "builder/image_build/build_id.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>

#include "builder/text.hpp"

namespace orvane_builder::image_build {
namespace {

// Gives each call in this process a distinct value; relaxed ordering is enough, as only
// distinctness matters.
std::atomic<std::uint64_t> g_counter{0};

// Writes the low `bytes` bytes of value, least significant first: 0x0102 with 2 bytes gives 02 01.
void put_le(std::uint8_t* out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

}  // namespace

std::string make_build_id(std::uint64_t nanos, std::uint32_t pid,
                          std::uint64_t counter) {
  std::array<std::uint8_t, 28> input{};
  put_le(input.data(), nanos, 8);  // bytes 8..15: the high half, always 0
  put_le(input.data() + 16, pid, 4);
  put_le(input.data() + 20, counter, 8);

  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha256(),
             nullptr);

  // Six digest bytes, two hex digits each, make the 12-digit id.
  return text::hex(std::span(digest).first(6));
}

std::string next_build_id() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return make_build_id(nanos > 0 ? static_cast<std::uint64_t>(nanos) : 0,
                       static_cast<std::uint32_t>(::getpid()),
                       g_counter.fetch_add(1, std::memory_order_relaxed));
}

}  // namespace orvane_builder::image_build
