/*
 * Checks the runtimes command's three outputs: a fixed-width text table of the eight known
 * runtimes, a --show lookup that prints one runtime's template, and a JSON listing. Each call
 * writes to a pair of string streams passed as Io, so standard output and standard error can be
 * compared exactly. The run helper also requires that the call succeeds and leaves standard error
 * empty.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/commands.hpp"

namespace orvane_build {
namespace {

// Runs the command without --show, with the second RuntimesArgs field set to nullopt, and returns
// what it wrote to standard output. It checks with EXPECT rather than ASSERT, so the caller still
// gets the text to compare.
std::string run(bool json) {
  std::ostringstream out;
  std::ostringstream err;
  const auto result = run_runtimes(RuntimesArgs{json, std::nullopt}, Io{out, err});
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(err.str(), "");
  return out.str();
}

// Each column is padded to its widest value plus two spaces. For example, the RUNTIME column is 11
// characters wide: 'python312' is 9 characters, plus 2.
TEST(RuntimesCommand, PrintsTheTableWithColumnsAsWideAsTheirValues) {
  const std::string expected =
      "RUNTIME    DETECT                                      DESCRIPTION\n"
      "----------------------------------------------------------------------------------------------------------------\n"
      "node20     package.json                                Node.js 20 (LTS) - Alpine-based, production optimized\n"
      "node22     package.json                                Node.js 22 (Current) - Alpine-based, production optimized\n"
      "python312  requirements.txt, pyproject.toml, setup.py  Python 3.12 - Slim Debian-based with pip\n"
      "python313  requirements.txt, pyproject.toml, setup.py  Python 3.13 - Slim Debian-based with pip\n"
      "rust       Cargo.toml                                  Rust - Static musl binary, minimal Alpine runtime\n"
      "go         go.mod                                      Go - Static binary, minimal Alpine runtime\n"
      "deno       deno.json, deno.jsonc                       Deno - Official runtime with TypeScript support\n"
      "bun        bun.lockb                                   Bun - Fast JavaScript runtime and bundler\n";
  EXPECT_EQ(run(false), expected);
}

// The name is matched regardless of case, since 'Go' finds the go template. The same streams are
// reused for the unknown name, so only the returned error is checked: it has exit status 2 and
// lists every known name in table order.
TEST(RuntimesCommand, ShowPrintsATemplateOrNamesTheKnownOnes) {
  std::ostringstream out;
  std::ostringstream err;
  RuntimesArgs args;
  args.show = "Go";
  ASSERT_TRUE(run_runtimes(args, Io{out, err}).has_value());
  EXPECT_NE(out.str().find("FROM golang:alpine AS builder\n"), std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("go.mod"), std::string::npos);

  args.show = "cobol";
  const auto refused = run_runtimes(args, Io{out, err});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().exit_status(), 2);
  EXPECT_EQ(refused.error().render(),
            "Unknown runtime: cobol (known: node20, node22, python312, "
            "python313, rust, go, deno, bun)");
}

// Keys in each object come out alphabetically (description, detect_files, name), not in the
// table's column order. The array keeps table order, so index 4 is rust and index 7 is bun.
TEST(RuntimesCommand, PrintsSortedJsonWithTwoSpaceIndent) {
  const std::string out = run(true);
  const std::string first_object =
      "[\n"
      "  {\n"
      "    \"description\": \"Node.js 20 (LTS) - Alpine-based, production "
      "optimized\",\n"
      "    \"detect_files\": [\n"
      "      \"package.json\"\n"
      "    ],\n"
      "    \"name\": \"node20\"\n"
      "  },\n";
  EXPECT_EQ(out.substr(0, first_object.size()), first_object);
  // The last four characters show that the closing brace and bracket each end their own line and
  // that the output ends with a newline.
  EXPECT_EQ(out.substr(out.size() - 4), "}\n]\n");
  const auto parsed = nlohmann::json::parse(out);
  ASSERT_EQ(parsed.size(), 8u);
  EXPECT_EQ(parsed[7]["name"], "bun");
  EXPECT_EQ(parsed[4]["detect_files"], nlohmann::json::array({"Cargo.toml"}));
}

}  // namespace
}  // namespace orvane_build
