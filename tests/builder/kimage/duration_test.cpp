/*
 * Tests parse_duration, which reads a sequence of number-and-unit pairs into
 * std::chrono::nanoseconds or returns a reason string. One table shows accepted texts with their
 * values; the other gives the exact reason for each rejected text.
 */
#include "builder/kimage/duration.hpp"

#include <gtest/gtest.h>

namespace orvane_builder::kimage {
namespace {

using namespace std::chrono_literals;

TEST(Duration, ParsesNumberAndUnitSequences) {
  struct Case {
    const char* text;
    std::chrono::nanoseconds expected;
  };
  // Fractions are scaled by their unit, so 0.25m is 15s, and spaces may separate pairs, so 1h 2m
  // 3s is 3723s. Precision below a nanosecond is dropped, so 1.0000000009s is exactly 1s. The us
  // unit has two non-ASCII spellings, both accepted.
  const Case cases[] = {
      {"30s", 30s},          {"1m30s", 90s},         {"2h", 2h},
      {"500ms", 500ms},      {"1.5s", 1500ms},       {"250us", 250us},
      {"250\u00B5s", 250us}, {"250\u03BCs", 250us},  {"7ns", 7ns},
      {"1h 2m 3s", 3723s},   {"0.25m", 15s},         {"0s", 0s},
      {"1.0000000009s", 1s}, {"2562047h", 2562047h},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_duration(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(*parsed, c.expected);
  }
}

TEST(Duration, ExplainsWhatIsWrong) {
  struct Case {
    const char* text;
    const char* reason;
  };
  // A sign is not a number, so -5s fails at offset 0 just like a lone s. A number left without a
  // unit is quoted in the reason. 2562047h is accepted above while 2562048h is too large.
  const Case cases[] = {
      {"", "value is empty"},
      {"5x",
       "unknown time unit 'x', supported units: ns, us, \u00B5s, ms, s, m, h"},
      {"30", "time unit needed after '30', e.g. 30s or 1m30s"},
      {"s", "expected a number at offset 0, e.g. 30s or 1m30s"},
      {"-5s", "expected a number at offset 0, e.g. 30s or 1m30s"},
      {"1m 30", "time unit needed after '30', e.g. 30s or 1m30s"},
      {"99999999999999999999s", "duration is too large"},
      {"2562048h", "duration is too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_duration(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.reason);
  }
}

}  // namespace
}  // namespace orvane_builder::kimage
