/*
 * Tests the logging module: how a filter string is parsed into per-target level checks, and how
 * nested Span scopes prefix the events that a capture callback receives.
 */
#include "builder/log.hpp"

#include <gtest/gtest.h>

namespace orvane_builder::log {
namespace {

// A bare level sets the default, and target=level directives override it for that target and its
// :: children. The longest matching target wins, so the buildah child is held at error even though
// its parent allows debug.
TEST(LogFilter, ParsesLevelsAndTargetDirectives) {
  const auto f = parse_filter("warn,orvane_builder=debug,orvane_builder::buildah=error");
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(f->enabled("orvane_build", Level::warn));
  EXPECT_FALSE(f->enabled("orvane_build", Level::info));
  EXPECT_TRUE(f->enabled("orvane_builder::builder", Level::debug));
  EXPECT_FALSE(f->enabled("orvane_builder::buildah::executor", Level::warn));
  // A prefix only covers whole path segments.
  EXPECT_FALSE(f->enabled("orvane_builderx", Level::debug));
}

// Empty text, an unknown level, a directive with two '=' signs and a target containing a space are
// all refused; the level name DEBUG in upper case is accepted.
TEST(LogFilter, RejectsWhatDoesNotParse) {
  EXPECT_FALSE(parse_filter("").has_value());
  EXPECT_FALSE(parse_filter("loud").has_value());
  EXPECT_FALSE(parse_filter("a=b=c").has_value());
  EXPECT_FALSE(parse_filter("x y=info").has_value());
  EXPECT_TRUE(parse_filter("DEBUG").has_value());
}

// Each live Span adds its name and fields as a prefix, outermost first. Once both spans leave
// scope, the next event carries no prefix.
TEST(LogSpan, PrefixesEventsWithTheEnclosingSpans) {
  std::vector<std::string> seen;
  set_capture([&](std::string_view, Level, std::string_view m) {
    seen.emplace_back(m);
  });
  {
    Span outer("build", {{"context", "/src/app"}});
    Span inner("execute");
    info(kBuilder, "hello");
  }
  info(kBuilder, "after");
  set_capture(nullptr);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "build{context=/src/app}: execute: hello");
  EXPECT_EQ(seen[1], "after");
}

}  // namespace
}  // namespace orvane_builder::log
