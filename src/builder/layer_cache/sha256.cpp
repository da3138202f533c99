/*
 * Wraps an OpenSSL EVP digest context as a move-only SHA-256 hasher. The constructor allocates the
 * context and initialises it for SHA-256. update and field feed bytes, and hex finalises the
 * digest and renders it. The context is held as void* with a custom deleter, so the header needs
 * no OpenSSL types.
 */
#include "builder/layer_cache/sha256.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "builder/text.hpp"

namespace orvane_builder::layer_cache {
namespace {

EVP_MD_CTX* ctx(void* context) { return static_cast<EVP_MD_CTX*>(context); }

}  // namespace

void Sha256::Free::operator()(void* context) const {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context));
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  // Either fails only when memory runs out, which nothing here can mend; a
  // digest must never be computed on a context that is not there.
  if (context_ == nullptr ||
      EVP_DigestInit_ex(ctx(raw()), EVP_sha256(), nullptr) != 1) {
    std::fputs("orvane-build: out of memory (SHA-256 context)\n", stderr);
    std::abort();
  }
}

Sha256& Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(ctx(raw()), bytes.data(), bytes.size());
  return *this;
}

Sha256& Sha256::field(std::string_view bytes) {
  std::array<char, 8> length{};
  // The length is written as eight bytes, least significant first; for "ab", the bytes 02 00 00 00
  // 00 00 00 00 come before the text.
  auto size = static_cast<std::uint64_t>(bytes.size());
  for (auto& byte : length) {
    byte = static_cast<char>(size & 0xFF);
    size >>= 8;
  }
  update(std::string_view(length.data(), length.size()));
  return update(bytes);
}

std::string Sha256::hex() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // Finalising writes 32 bytes for SHA-256, which become 64 hexadecimal digits; no further update
  // may follow.
  EVP_DigestFinal_ex(ctx(raw()), digest.data(), &length);
  return text::hex(std::span(digest).first(length));
}

std::string sha256_hex(std::string_view bytes) {
  return Sha256().update(bytes).hex();
}

}  // namespace orvane_builder::layer_cache
