// KImagefile text through reading, validation and conversion; a converted
// image is walked like a parsed Dockerfile.

#include "builder/kimage/converter.hpp"
#include "builder/kimage/validate.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvane_fuzz::capture_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  namespace kimage = orvane_builder::kimage;
  const auto image = kimage::parse_kimagefile(orvane_fuzz::as_text(data, size));
  if (!image) {
    orvane_fuzz::exercise(image.error());
    return 0;
  }
  const auto converted = kimage::kimage_to_dockerfile(*image);
  if (!converted) {
    orvane_fuzz::exercise(converted.error());
    return 0;
  }
  orvane_fuzz::exercise(*converted);
  return 0;
}
