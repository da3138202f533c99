// Duration texts: a parsed duration is never negative, and its Go-syntax
// text (as health checks are written back) reads as the same duration.

#include "builder/kimage/duration.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using orvane_builder::kimage::parse_duration;
  const auto parsed = parse_duration(orvane_fuzz::as_text(data, size));
  if (!parsed) {
    ORVANE_FUZZ_CHECK(!parsed.error().empty());
    return 0;
  }
  ORVANE_FUZZ_CHECK(parsed->count() >= 0);
  const auto again =
      parse_duration(orvane_builder::dockerfile::duration_text(*parsed));
  ORVANE_FUZZ_CHECK(again.has_value() && *again == *parsed);
  return 0;
}
