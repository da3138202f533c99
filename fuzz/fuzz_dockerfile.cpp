// Dockerfile text through the reader; a parsed file is walked through its
// text forms, cache keys and buildah translations.

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvane_fuzz::capture_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using orvane_builder::dockerfile::Dockerfile;
  const auto file = Dockerfile::parse(orvane_fuzz::as_text(data, size));
  if (!file) {
    orvane_fuzz::exercise(file.error());
    return 0;
  }
  orvane_fuzz::exercise(*file);
  return 0;
}
