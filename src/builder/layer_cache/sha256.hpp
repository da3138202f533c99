#pragma once

// Streaming SHA-256 (libcrypto) with a lowercase hexadecimal result.

#include <memory>
#include <string>
#include <string_view>

namespace orvane_builder::layer_cache {

class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept = default;
  Sha256& operator=(Sha256&&) noexcept = default;

  Sha256& update(std::string_view bytes);
  // Length-prefixed, so that consecutive fields cannot run into each other:
  // ("ab", "c") and ("a", "bc") give different digests.
  Sha256& field(std::string_view bytes);
  // The digest of everything so far, as 64 hexadecimal digits. The object
  // is spent afterwards.
  std::string hex();

 private:
  struct Free {
    void operator()(void* context) const;
  };
  void* raw() const { return context_.get(); }
  std::unique_ptr<void, Free> context_;
};

// The digest of `bytes` as 64 hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace orvane_builder::layer_cache
