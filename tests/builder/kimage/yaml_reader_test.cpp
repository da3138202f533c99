/*
 * Tests the YAML reader under KImagefile parsing at two levels. YamlDocument and YamlNode show how
 * scalars and nulls are typed. read_kimage gets whole documents made hostile by deep nesting,
 * alias expansion, sheer size, random bytes and mutated text. read_kimage reports failures as a
 * plain string holding the field path and a line and column, which several tests compare exactly.
 * Inputs that break the reader's limits must end in an error, not a crash or an unbounded run.
 */
#include "builder/kimage/yaml_reader.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "builder/kimage/schema.hpp"

namespace orvane_builder::kimage {
namespace {

// Joins n copies of piece. Reserving first avoids regrowth for the 10,000-piece inputs below.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) {
    out += piece;
  }
  return out;
}

// Each value is loaded as the value of key v, and its scalar_type is read by walking the root's
// pairs. Only true/false written all lower, capitalised or all upper are booleans. Integers take a
// sign and the 0x, 0o or 0b prefixes but no underscores, and a bare 0x is a string. Floats include
// a leading or trailing dot and .inf/.NaN but not a bare inf. Quotes and !!str force a string, and
// !!int forces an integer.
TEST(YamlReader, ScalarTypesOfPlainAndQuotedText) {
  struct Case {
    const char* yaml;
    YamlNode::ScalarType type;
  };
  using T = YamlNode::ScalarType;
  const Case cases[] = {
      {"true", T::boolean},     {"False", T::boolean},
      {"TRUE", T::boolean},     {"yes", T::string},
      {"tRue", T::string},      {"12", T::integer},
      {"-12", T::integer},      {"+0x1F", T::integer},
      {"0o17", T::integer},     {"0b101", T::integer},
      {"0x", T::string},        {"1.5", T::floating},
      {"1e3", T::floating},     {".5", T::floating},
      {"1.", T::floating},      {"-.inf", T::floating},
      {".NaN", T::floating},    {"inf", T::string},
      {"1_000", T::string},     {"1.2.3", T::string},
      {"e3", T::string},        {"'12'", T::string},
      {"\"true\"", T::string},  {"!!str 12", T::string},
      {"!!int 12", T::integer}, {"8080/tcp", T::string},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto doc = YamlDocument::load(std::string("v: ") + c.yaml);
    ASSERT_TRUE(doc.has_value()) << doc.error().message;
    std::optional<YamlNode::ScalarType> type;
    auto walked =
        doc->root().each_pair([&](const YamlNode&, const YamlNode& value) {
          type = value.scalar_type();
          // An empty ReadResult<void> lets each_pair go on to the next pair.
          return ReadResult<void>();
        });
    ASSERT_TRUE(walked.has_value());
    EXPECT_EQ(type, c.type);
  }
}

// Kind tells an explicit null (~, null, NULL, !!null, or ~ on the next indented line) from a value
// left out, which stays empty even with an anchor. Quoted 'null' and "" are scalars. In "v:\nnull:
// 1" the next line is a sibling key, not v's value.
TEST(YamlReader, ExplicitNullIsToldFromEmpty) {
  struct Case {
    const char* yaml;
    YamlNode::Kind kind;
  };
  using K = YamlNode::Kind;
  const Case cases[] = {
      {"v: ~\n", K::null},         {"v: null\n", K::null},
      {"v: NULL # c\n", K::null},  {"v:\n", K::empty},
      {"v:\nnull: 1\n", K::empty}, {"v: &a ~\n", K::null},
      {"v: &a\n", K::empty},       {"v: !!null\n", K::null},
      {"v:\n  ~\n", K::null},      {"{v: , w: ~}", K::empty},
      {"v: 'null'\n", K::scalar},  {"v: \"\"\n", K::scalar},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto doc = YamlDocument::load(c.yaml);
    ASSERT_TRUE(doc.has_value()) << doc.error().message;
    std::optional<YamlNode::Kind> kind;
    auto walked =
        doc->root().each_pair([&](const YamlNode& key, const YamlNode& value) {
          // Only the pair keyed v is recorded, so siblings such as null: 1 or w: ~ cannot
          // overwrite kind.
          if (key.text() == "v") {
            kind = value.kind();
          }
          return ReadResult<void>();
        });
    ASSERT_TRUE(walked.has_value());
    EXPECT_EQ(kind, c.kind);
  }
}

// Hostile documents: each must give a clear error or a result, quickly,
// without exhausting the stack or memory.
TEST(YamlReader, DeepNestingIsRefusedBeforeParsing) {
  struct Case {
    const char* name;
    std::string yaml;
    const char* message;
  };
  // Each line indents one space more than the last, giving 10,000 nested block mappings.
  std::string block;
  for (std::size_t i = 0; i < 10'000; ++i) {
    block += std::string(i, ' ') + "a:\n";
  }
  const Case cases[] = {
      {"flow sequences", repeat("[", 10'000) + repeat("]", 10'000),
       "recursion limit exceeded: collections nested deeper than 128 levels "
       "at line 1 column 128"},
      {"flow mappings",
       "base: " + repeat("{a: ", 10'000) + "x" + repeat("}", 10'000),
       "recursion limit exceeded: collections nested deeper than 128 levels "
       "at line 1 column 515"},
      {"compact sequences", repeat("- ", 10'000) + "x\n",
       "recursion limit exceeded: collections nested deeper than 128 levels "
       "at line 1 column 257"},
      {"indented mappings", block,
       "recursion limit exceeded: collections nested deeper than 128 levels "
       "at line 129 column 129"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto image = read_kimage(c.yaml);
    ASSERT_FALSE(image.has_value());
    // The whole string is compared, position included.
    EXPECT_EQ(image.error(), c.message);
  }
}

TEST(YamlReader, NestingScanIgnoresQuotedAndBlockText) {
  // Brackets inside quotes, comments and block scalars are text, and deep
  // indentation inside a block scalar is not nesting.
  std::string script;
  // Each of the 300 lines opens four brackets and two braces and leaves quotes unclosed, with ever
  // deeper indent. If any of it were read as structure, the nesting would pass 128 levels or a
  // quote would swallow the rest.
  for (std::size_t i = 0; i < 300; ++i) {
    script += "      " + std::string(i, ' ') + "[[[[ {{ \"'\n";
  }
  // The single-quoted run uses a doubled quote and a trailing comment, the double-quoted one an
  // escaped quote, and the labels value a quoted flow entry. Each hides brackets the scan must
  // skip.
  const std::string yaml = "base: a\nsteps:\n  - run: |\n" + script +
                           "  - run: 'it''s [[[[ [[[['  # [[[[[[\n" +
                           "  - run: \"[[[[ \\\" [[[[\"\n" +
                           "labels: {a: \"[[[[[[[[\"}\n";
  const auto image = read_kimage(yaml);
  ASSERT_TRUE(image.has_value()) << image.error();
  // The block, single-quoted and double-quoted runs make exactly three steps.
  EXPECT_EQ(image->steps.size(), 3u);
}

TEST(YamlReader, AliasExpansionIsBounded) {
  // Each level repeats the previous one ten times: fully expanded, the
  // last alias stands for 10^9 strings.
  std::string bomb =
      "base: a\nsteps:\n- run: &c0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i) {
    bomb += "- run: &c" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) {
      bomb += (j ? ", *c" : "*c") + std::to_string(i - 1);
    }
    bomb += "]\n";
  }
  const auto image = read_kimage(bomb);
  ASSERT_FALSE(image.has_value());
  // The schema stops the nested lists first; a flat list of aliases to a
  // large step is what really expands.
  EXPECT_NE(image.error().find("KCommand"), std::string::npos) << image.error();

  // A step of 1,000 strings repeated 1,000 times by aliases: a million
  // nodes from 10 kB of text.
  const std::string wide = "base: a\nsteps: [&s {run: [" + repeat("x, ", 999) +
                           "x]}, " + repeat("*s, ", 999) + "*s]\n";
  // Each expanded item is a valid run step of plain strings, so the alias expansion limit is the
  // only thing that can stop this input.
  const auto expanded = read_kimage(wide);
  ASSERT_FALSE(expanded.has_value());
  EXPECT_NE(expanded.error().find("alias expansion limit exceeded"),
            std::string::npos)
      << expanded.error();
}

// Anchor a names a sequence that contains itself. The reader must end with a schema error at
// column 6, where the anchored value starts after "cmd: ", not loop.
TEST(YamlReader, SelfReferencingAliasFailsCleanly) {
  const auto image = read_kimage("base: a\ncmd: &a [*a]\n");
  ASSERT_FALSE(image.has_value());
  EXPECT_EQ(image.error(),
            "cmd: data did not match any variant of untagged enum KCommand at "
            "line 2 column 6");
}

// The step count must match exactly, so no step is lost or merged in a large input.
TEST(YamlReader, LargeDocumentsAreRead) {
  // About 10 MB of steps.
  std::string big = "base: alpine\nsteps:\n";
  std::size_t steps = 0;
  while (big.size() < 10'000'000) {
    big += "  - run: echo step " + std::to_string(steps++) + "\n";
  }
  const auto image = read_kimage(big);
  ASSERT_TRUE(image.has_value()) << image.error();
  EXPECT_EQ(image->steps.size(), steps);

  // One 10 MB scalar.
  const auto huge =
      read_kimage("base: a\nlabels:\n  blob: \"" +
                  std::string(10'000'000, 'x') + "\"\nuser: [a]\n");
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(
      huge.error(),
      "user: invalid type: sequence, expected a string at line 4 column 7");
}

TEST(YamlReader, JunkNeverCrashes) {
  // The fixed seed makes the random bytes and mutations the same on every run.
  std::mt19937 random(12345);
  std::string junk(100'000, '\0');
  for (auto& c : junk) {
    c = static_cast<char>(random() & 0xFF);
  }
  // 100,000 random bytes, zero bytes included, must end in an error.
  EXPECT_FALSE(read_kimage(junk).has_value());

  // yaml-cpp reports endless empty documents for a stray flow indicator.
  for (const char* stray : {",", "  ,", "[a],", "# c\n,"}) {
    SCOPED_TRACE(stray);
    const auto image = read_kimage(stray);
    ASSERT_FALSE(image.has_value());
    // Only the first 24 characters, the text up to and including the closing quote, are compared,
    // since the position after them differs per input.
    EXPECT_EQ(image.error().substr(0, 24), "unexpected character \",\"");
  }

  // Mutations of a valid file: any outcome is fine as long as it is one.
  const std::string seed = R"(version: "1"
stages:
  build:
    base: &img debian:12
    steps:
      - run: ["make", "-j2"]
        cache: [{target: /c, sharing: shared}]
      - copy: [a, b]
        to: /out
  final:
    base: *img
    expose: [80, "443/tcp"]
    healthcheck: {cmd: curl -f localhost, interval: 30s, retries: 3}
)";
  // Mutations draw from YAML indicators, whitespace, a backslash, a letter and a digit.
  const std::string alphabet = "[]{}:,-?|>&*!'\"# \n\t~\\x0";
  // 2,000 mutants, each with one to four edits: replace a character, insert one, or erase one to
  // eight.
  for (int i = 0; i < 2'000; ++i) {
    std::string text = seed;
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      // pos is below text.size(), and at most 32 characters are erased from a much longer seed, so
      // the text never empties and the modulus never divides by zero.
      const std::size_t pos = random() % text.size();
      switch (random() % 3) {
        case 0:
          text[pos] = alphabet[random() % alphabet.size()];
          break;
        case 1:
          text.insert(pos, 1, alphabet[random() % alphabet.size()]);
          break;
        default:
          // erase stops at the end of the string when fewer characters are left than asked.
          text.erase(pos, 1 + random() % 8);
          break;
      }
    }
    (void)read_kimage(text);
  }
}

}  // namespace
}  // namespace orvane_builder::kimage
