// Duration texts: a KImagefile duration is never negative, its Go-syntax
// text (as health checks are written back) reads as the same duration, and
// a text both syntaxes accept means the same in both.

#include "builder/duration.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using orvane_builder::DurationSyntax;
  using orvane_builder::parse_duration;
  const std::string_view text = orvane_fuzz::as_text(data, size);
  const auto parsed = parse_duration(text, DurationSyntax::kimagefile);
  const auto dockerfile = parse_duration(text, DurationSyntax::dockerfile);
  if (parsed && dockerfile) {
    ORVANE_FUZZ_CHECK(*parsed == *dockerfile);
  }
  if (!parsed) {
    ORVANE_FUZZ_CHECK(!parsed.error().empty());
    return 0;
  }
  ORVANE_FUZZ_CHECK(parsed->count() >= 0);
  const auto again =
      parse_duration(orvane_builder::dockerfile::duration_text(*parsed),
                     DurationSyntax::dockerfile);
  ORVANE_FUZZ_CHECK(again.has_value() && *again == *parsed);
  return 0;
}
