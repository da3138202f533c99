#include "tui/color_support.hpp"

#include <gtest/gtest.h>

namespace orvane_tui {
namespace {

TEST(SupportsColor, DecidesFromTheFourVariables) {
  struct Case {
    const char* name;
    ColorEnvironment env;
    bool expected;
  };
  const Case cases[] = {
      {"nothing set", {}, false},
      {"empty NO_COLOR beats FORCE_COLOR", {"", "1", std::nullopt, "xterm"}, false},
      {"FORCE_COLOR=0 still forces", {std::nullopt, "0", std::nullopt, std::nullopt}, true},
      {"CI=false with dumb TERM", {std::nullopt, std::nullopt, "false", "dumb"}, true},
      {"dumb TERM alone", {std::nullopt, std::nullopt, std::nullopt, "dumb"}, false},
      {"xterm TERM alone", {std::nullopt, std::nullopt, std::nullopt, "xterm-256color"}, true},
      {"empty TERM", {std::nullopt, std::nullopt, std::nullopt, ""}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(supports_color(c.env), c.expected);
  }
}

TEST(IsValidUtf8, RejectsBrokenSequences) {
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("\xC3\xA9t\xC3\xA9"));
  EXPECT_FALSE(is_valid_utf8("\xC3"));
  EXPECT_FALSE(is_valid_utf8("\xFF"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a surrogate
}

}  // namespace
}  // namespace orvane_tui
