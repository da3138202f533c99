/*
 * Checks the built-in Dockerfile template of each runtime: exact size and text hygiene, that the
 * newer version of a runtime differs only on its version lines, that each parses as a Dockerfile
 * with the expected stages, and how runtimes are named, looked up and listed. Templates are read
 * through template_text and metadata through info and all. Texts are compared line by line with
 * lines_of from the shared test support.
 */
#include "builder/templates/runtime.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "builder/dockerfile/instruction.hpp"
#include "support/captured_log.hpp"

namespace orvane_builder::templates {
namespace {

using orvane_test::lines_of;

// Numbers of the lines (1-based) where `a` and `b` differ.
std::vector<std::size_t> differing_lines(std::string_view a,
                                         std::string_view b) {
  const auto la = lines_of(a);
  const auto lb = lines_of(b);
  std::vector<std::size_t> out;
  // Runs to the longer text's length so that a line present in only one text counts as differing;
  // with three equal lines against four, the result is {4}.
  for (std::size_t i = 0; i < std::max(la.size(), lb.size()); ++i) {
    if (i >= la.size() || i >= lb.size() || la[i] != lb[i]) {
      out.push_back(i + 1);
    }
  }
  return out;
}

// Byte counts are pinned exactly, so any edit to a template, even of one character, needs this
// table updated.
TEST(RuntimeTemplates, HaveTheirLineAndByteCounts) {
  struct Case {
    Runtime runtime;
    std::size_t lines;
    std::size_t bytes;
  };
  // rust is 40 bytes short of its original 928: two COPY lines lost their
  // shell redirections.
  const Case cases[] = {
      {Runtime::node20, 31, 645},    {Runtime::node22, 31, 645},
      {Runtime::python312, 31, 814}, {Runtime::python313, 31, 814},
      {Runtime::rust, 33, 888},      {Runtime::go, 35, 824},
      {Runtime::deno, 22, 535},      {Runtime::bun, 24, 531},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(info(c.runtime).name);
    const std::string_view text = template_text(c.runtime);
    EXPECT_EQ(text.size(), c.bytes);
    EXPECT_EQ(lines_of(text).size(), c.lines);
    // ASSERT rather than EXPECT, because back() and the substr below would be undefined on an
    // empty text.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find("\n\n\n"), std::string_view::npos);
    EXPECT_EQ(text.find('\t'), std::string_view::npos);
    EXPECT_EQ(text.find(" \n"), std::string_view::npos);
    EXPECT_NE(text.substr(text.size() - 2, 1), "\n");  // exactly one final LF
  }
}

TEST(RuntimeTemplates, NewerVersionsDifferOnlyInTheirVersionLines) {
  EXPECT_EQ(differing_lines(template_text(Runtime::node20),
                            template_text(Runtime::node22)),
            (std::vector<std::size_t>{1, 7, 15}));
  EXPECT_EQ(lines_of(template_text(Runtime::node22))[6],
            "FROM node:22-alpine AS builder");
  EXPECT_EQ(differing_lines(template_text(Runtime::python312),
                            template_text(Runtime::python313)),
            (std::vector<std::size_t>{1, 5, 18}));
  EXPECT_EQ(lines_of(template_text(Runtime::python313))[17],
            "FROM python:3.13-slim");
}

TEST(RuntimeTemplates, RustCopiesCarryNoShellSyntax) {
  const auto lines = lines_of(template_text(Runtime::rust));
  // Indices are 0-based. COPY is not run through a shell, so these sources must be plain paths
  // with nothing after them.
  EXPECT_EQ(lines[28], "COPY --from=builder /app/app ./app");
  EXPECT_EQ(lines[29], "COPY --from=builder /app/* ./");
  // The builder's RUN keeps its shell fallbacks: a shell runs it.
  EXPECT_EQ(lines[21],
            "    cp target/release/$(grep -m1 'name' Cargo.toml | cut -d'\"' "
            "-f2) /app/app 2>/dev/null || \\");
}

TEST(RuntimeTemplates, ReadAsDockerfiles) {
  for (const auto runtime : all()) {
    SCOPED_TRACE(info(runtime).name);
    const auto file = dockerfile::Dockerfile::parse(template_text(runtime));
    // The parse error's display text is streamed into the failure message, so a failing template
    // names its cause.
    ASSERT_TRUE(file.has_value()) << file.error().display();
    // deno's template has a single stage; every other runtime has two.
    EXPECT_EQ(file->stages.size(), runtime == Runtime::deno ? 1u : 2u);
    for (const auto& stage : file->stages) {
      for (const auto& instruction : stage.instructions) {
        // Cache mounts are options, never the start of a shell command.
        if (const auto* run =
                instruction.get_if<dockerfile::RunInstruction>()) {
          // Only shell-form RUNs are checked; an exec-form command gives nullptr here and passes.
          const auto* shell =
              std::get_if<dockerfile::ShellOrExec::Shell>(&run->command.form);
          EXPECT_TRUE(shell == nullptr ||
                      shell->command.find("--mount") == std::string::npos);
        }
      }
    }
  }
  // If any template failed to parse, the ASSERT in the loop above has already ended the test, so
  // value() is reached only on a successful parse.
  const auto rust =
      dockerfile::Dockerfile::parse(template_text(Runtime::rust)).value();
  // Stage 1's instruction 1 is expected to be the first COPY from the builder stage, the same line
  // checked as text in RustCopiesCarryNoShellSyntax, now seen through the parser's fields.
  const auto* copy =
      rust.stages[1].instructions[1].get_if<dockerfile::CopyInstruction>();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->sources, std::vector<std::string>{"/app/app"});
  EXPECT_EQ(copy->destination, "./app");
  EXPECT_EQ(copy->from, "builder");
}

// Lookup ignores ASCII case and accepts aliases and dash or dot forms, and a bare "node" or
// "python" picks the older version. Surrounding spaces, prefixes such as "nodejs" or "py", and
// non-ASCII letters are rejected.
TEST(RuntimeLookup, AcceptsSpellingsInAnyCase) {
  struct Case {
    const char* name;
    std::optional<Runtime> expected;
  };
  const Case cases[] = {
      {"node20", Runtime::node20},
      {"node", Runtime::node20},
      {"Node-20", Runtime::node20},
      {"NODEJS20", Runtime::node20},
      {"NODE22", Runtime::node22},
      {"nodejs22", Runtime::node22},
      {"python", Runtime::python312},
      {"Python3.12", Runtime::python312},
      {"python-312", Runtime::python312},
      {"Python3.13", Runtime::python313},
      {"Rust", Runtime::rust},
      {"RS", Runtime::rust},
      {"GoLang", Runtime::go},
      {"go", Runtime::go},
      {"DENO", Runtime::deno},
      {"bun", Runtime::bun},
      {"node20 ", std::nullopt},
      {" go", std::nullopt},
      {"nodejs", std::nullopt},
      {"py", std::nullopt},
      {"cobol", std::nullopt},
      {"", std::nullopt},
      {"\xC4\xB0", std::nullopt},    // dotted capital I: not ASCII
      {"bu\xFFn", std::nullopt},  // invalid UTF-8
      {"R\xC5\xBF", std::nullopt},  // long s is not "s"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(from_name(c.name), c.expected);
  }
}

// Streaming a Runtime writes its short name, and all() yields the runtimes in declaration order;
// the trailing space comes from the loop.
TEST(RuntimeInfo, ListsTheEightRuntimesInOrder) {
  std::ostringstream names;
  for (const auto runtime : all()) {
    names << runtime << ' ';
  }
  EXPECT_EQ(names.str(), "node20 node22 python312 python313 rust go deno bun ");
  const auto& python = info(Runtime::python313);
  EXPECT_EQ(python.description, "Python 3.13 - Slim Debian-based with pip");
  ASSERT_EQ(python.detect_files.size(), 3u);
  EXPECT_EQ(python.detect_files[2], "setup.py");
  EXPECT_EQ(info(Runtime::bun).detect_files.size(), 1u);
}

}  // namespace
}  // namespace orvane_builder::templates
