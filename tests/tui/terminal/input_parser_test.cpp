#include "tui/terminal/input_parser.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace orvane_tui {
namespace {

std::vector<KeyEvent> parse(std::string_view bytes, bool then_timeout) {
  InputParser parser;
  parser.feed(bytes);
  if (then_timeout) {
    parser.timed_out();
  }
  std::vector<KeyEvent> keys;
  while (const auto k = parser.next()) {
    keys.push_back(*k);
  }
  return keys;
}

using K = KeyEvent;
using M = KeyModifier;

TEST(InputParser, ReadsTheKeysTheDisplayUses) {
  struct Case {
    const char* name;
    std::string_view bytes;
    std::vector<KeyEvent> keys;
  };
  const Case cases[] = {
      {"letters",
       "qjk",
       {K::character('q'), K::character('j'), K::character('k')}},
      {"ctrl-c is a plain key", "\x03", {K::character('c', M::ctrl)}},
      {"arrows",
       "\x1b[A\x1b[B\x1bOC\x1bOD",
       {K::key(KeyCode::up), K::key(KeyCode::down), K::key(KeyCode::right),
        K::key(KeyCode::left)}},
      {"pages",
       "\x1b[5~\x1b[6~",
       {K::key(KeyCode::page_up), K::key(KeyCode::page_down)}},
      {"home and end, all spellings",
       "\x1b[H\x1b[F\x1bOH\x1b[4~\x1b[1~\x1b[8~",
       {K::key(KeyCode::home), K::key(KeyCode::end), K::key(KeyCode::home),
        K::key(KeyCode::end), K::key(KeyCode::home), K::key(KeyCode::end)}},
      {"modifiers", "\x1b[1;5A", {K::key(KeyCode::up, M::ctrl)}},
      {"alt", "\x1bq", {K::character('q', M::alt)}},
      {"utf-8", "é", {K::character(U'é')}},
      {"unknown sequence",
       "\x1b[200~x",
       {K::key(KeyCode::unknown), K::character('x')}},
      {"enter", "\r", {K::key(KeyCode::enter)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(c.bytes, false), c.keys);
  }
}

TEST(InputParser, LoneEscWaitsForTheTimeout) {
  InputParser parser;
  parser.feed("\x1b");
  EXPECT_TRUE(parser.has_pending());
  EXPECT_FALSE(parser.next().has_value());
  parser.feed("[");  // still maybe an arrow
  EXPECT_FALSE(parser.next().has_value());
  parser.feed("A");
  EXPECT_EQ(parser.next(), K::key(KeyCode::up));

  EXPECT_EQ(parse("\x1b", true),
            std::vector<KeyEvent>{K::key(KeyCode::escape)});
  EXPECT_EQ(parse("\x1b\x1b", true),
            (std::vector<KeyEvent>{K::key(KeyCode::escape),
                                   K::key(KeyCode::escape)}));
  EXPECT_EQ(
      parse("\x1b[", true),
      (std::vector<KeyEvent>{K::key(KeyCode::escape), K::character('[')}));
}

TEST(InputParser, SplitUtf8WaitsAndEndlessSequencesAreDropped) {
  InputParser parser;
  parser.feed("\xC3");
  EXPECT_FALSE(parser.next().has_value());
  parser.feed("\xA9");
  EXPECT_EQ(parser.next(), K::character(U'é'));

  parser.feed("\x1b[" + std::string(100, '1'));
  EXPECT_FALSE(parser.has_pending());
  EXPECT_EQ(parser.next(), K::key(KeyCode::unknown));
}

}  // namespace
}  // namespace orvane_tui
