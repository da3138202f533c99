// ImageRef::parse on any text: parsing the written form gives the same
// reference, and qualifying twice changes nothing.

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using orvane_builder::dockerfile::ImageRef;
  const ImageRef ref = ImageRef::parse(orvane_fuzz::as_text(data, size));
  ORVANE_FUZZ_CHECK(ImageRef::parse(ref.to_string()) == ref);
  const ImageRef qualified = ref.qualify();
  ORVANE_FUZZ_CHECK(qualified.qualify() == qualified);
  return 0;
}
