/*
 * Table tests for supports_color over a ColorEnvironment and whether output is a terminal, plus
 * is_valid_utf8 on well-formed and broken byte strings.
 */
#include "tui/color_support.hpp"

#include <gtest/gtest.h>

namespace orvane_tui {
namespace {

TEST(SupportsColor, OnlyOnATerminalUnlessForced) {
  struct Case {
    const char* name;
    ColorEnvironment env;
    bool terminal;
    bool expected;
  };
  // The four environment fields are positional; going by the case names, they are NO_COLOR,
  // FORCE_COLOR, CLICOLOR_FORCE and TERM.
  const auto none = std::nullopt;
  const Case cases[] = {
      {"nothing set, a pipe", {}, false, false},
      {"xterm on a terminal", {none, none, none, "xterm-256color"}, true, true},
      {"xterm into a pipe", {none, none, none, "xterm-256color"}, false, false},
      {"dumb terminal", {none, none, none, "dumb"}, true, false},
      {"no TERM on a terminal", {}, true, false},
      {"FORCE_COLOR into a pipe", {none, "1", none, none}, false, true},
      {"CLICOLOR_FORCE into a pipe", {none, none, "1", none}, false, true},
      {"FORCE_COLOR=0 forces nothing", {none, "0", none, none}, false, false},
      {"NO_COLOR beats FORCE_COLOR", {"1", "1", "1", "xterm"}, true, false},
      {"empty NO_COLOR is unset", {"", none, none, "xterm"}, true, true},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE tags each failure with its case name, because all cases run inside one test.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(supports_color(c.env, c.terminal), c.expected);
  }
}

TEST(IsValidUtf8, RejectsBrokenSequences) {
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("\xC3\xA9t\xC3\xA9"));
  // A two-byte lead byte with no continuation byte is a truncated sequence.
  EXPECT_FALSE(is_valid_utf8("\xC3"));
  EXPECT_FALSE(is_valid_utf8("\xFF"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a surrogate
}

}  // namespace
}  // namespace orvane_tui
