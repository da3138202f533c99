/*
 * Feeds a LineSplitter its input as separate reads and checks the lines its callback receives. A
 * line ends at LF or CRLF, even when the CR and LF arrive in different chunks. A CR that is not
 * followed by LF stays in the line, and finish() hands over a last line that has no newline.
 */
#include "builder/buildah/line_splitter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane_builder::buildah {
namespace {

TEST(LineSplitter, CutsChunksIntoLines) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    V chunks;
    V lines;
  };
  const Case cases[] = {
      {"whole lines", {"a\nb\n"}, {"a", "b"}},
      {"a line split across reads",
       {"hel", "lo\nwor", "ld\n"},
       {"hello", "world"}},
      {"last line without newline", {"a\nlast"}, {"a", "last"}},
      {"crlf", {"a\r\nb\r\n"}, {"a", "b"}},
      {"crlf split between reads", {"a\r", "\nb"}, {"a", "b"}},
      {"lone cr at the end stays", {"a\r"}, {"a\r"}},
      {"cr inside a line stays", {"a\rb\n"}, {"a\rb"}},
      {"empty lines", {"\n\n", "\n"}, {"", "", ""}},
      {"nothing", {"", ""}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineSplitter splitter;
    V lines;
    const auto collect = [&](std::string_view line) {
      lines.emplace_back(line);
    };
    // Each chunk is fed on its own, as a separate read would be, so the split cases really cross a
    // chunk boundary.
    for (const auto& chunk : c.chunks) {
      splitter.feed(chunk, collect);
    }
    // Without this call, "last" and the lone "a\r" would never be handed over.
    splitter.finish(collect);
    EXPECT_EQ(lines, c.lines);
  }
}

}  // namespace
}  // namespace orvane_builder::buildah
