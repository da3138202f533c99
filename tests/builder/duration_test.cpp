#include "builder/duration.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "builder/dockerfile/instruction.hpp"
#include "builder/kimage/converter.hpp"
#include "builder/kimage/validate.hpp"

namespace orvane_builder {
namespace {

using namespace std::chrono_literals;

TEST(Duration, ParsesNumberAndUnitSequences) {
  struct Case {
    const char* text;
    std::chrono::nanoseconds expected;
  };
  const Case cases[] = {
      {"30s", 30s},          {"1m30s", 90s},         {"2h", 2h},
      {"500ms", 500ms},      {"1.5s", 1500ms},       {"250us", 250us},
      {"250\u00B5s", 250us}, {"250\u03BCs", 250us},  {"7ns", 7ns},
      {"1h 2m 3s", 3723s},   {"0.25m", 15s},         {"0s", 0s},
      {"1.0000000009s", 1s}, {"2562047h", 2562047h},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_duration(c.text, DurationSyntax::kimagefile);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(*parsed, c.expected);
  }
}

TEST(Duration, ExplainsWhatIsWrong) {
  struct Case {
    const char* text;
    const char* reason;
  };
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
    const auto parsed = parse_duration(c.text, DurationSyntax::kimagefile);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.reason);
  }
}

TEST(Duration, ReadsDockerfileDurations) {
  struct Case {
    const char* text;
    std::optional<std::chrono::nanoseconds> expected;
  };
  const Case cases[] = {
      {"30s", 30s},
      {"1m30s", 90s},
      {"1.5h", 90min},
      {"250ms", 250ms},
      {".5s", 500ms},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5006ns},
      {"3\xC2\xB5s", 3000ns},
      {"0", 0s},
      {"-2s", -2s},
      {"2562047h", 2562047h},
      {"", std::nullopt},
      {"30", std::nullopt},
      {"s", std::nullopt},
      {"5x", std::nullopt},
      {"1.s5", std::nullopt},
      {"1m 30s", std::nullopt},
      {"2562048h", std::nullopt},
      {"99999999999999999999ns", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_duration(c.text, DurationSyntax::dockerfile);
    EXPECT_EQ(parsed ? std::optional(*parsed) : std::nullopt, c.expected);
  }
}

// Fractions are exact to the nanosecond in both syntaxes, also where a
// binary fraction would land one below.
TEST(Duration, FractionsAreExactInBothSyntaxes) {
  const std::pair<const char*, std::chrono::nanoseconds> cases[] = {
      {"72.4591645s", 72459164500ns},
      {"0.1s", 100ms},
      {"1.0000000001h", 3600000000360ns},
      {"0.3m", 18s},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    for (const auto syntax :
         {DurationSyntax::dockerfile, DurationSyntax::kimagefile}) {
      EXPECT_EQ(parse_duration(text, syntax), expected);
    }
  }
}

std::optional<std::chrono::nanoseconds> interval_of(
    const dockerfile::Dockerfile& dockerfile) {
  const auto& instruction = dockerfile.stages.back().instructions.back();
  const auto* healthcheck =
      instruction.get_if<dockerfile::HealthcheckInstruction>();
  if (healthcheck == nullptr) {
    return std::nullopt;
  }
  return std::get<dockerfile::HealthcheckInstruction::Check>(healthcheck->value)
      .interval;
}

TEST(Duration, DockerfileAndKImagefileHealthChecksAgree) {
  const auto from_dockerfile = dockerfile::Dockerfile::parse(
      "FROM alpine\nHEALTHCHECK --interval=72.4591645s CMD true\n");
  ASSERT_TRUE(from_dockerfile.has_value()) << from_dockerfile.error().display();

  const auto kimage = kimage::parse_kimagefile(
      "base: alpine\n"
      "healthcheck: {cmd: \"true\", interval: 72.4591645s}\n");
  ASSERT_TRUE(kimage.has_value()) << kimage.error().display();
  const auto from_kimagefile = kimage::kimage_to_dockerfile(*kimage);
  ASSERT_TRUE(from_kimagefile.has_value()) << from_kimagefile.error().display();

  EXPECT_EQ(interval_of(*from_dockerfile), 72459164500ns);
  EXPECT_EQ(interval_of(*from_kimagefile), 72459164500ns);
}

}  // namespace
}  // namespace orvane_builder
