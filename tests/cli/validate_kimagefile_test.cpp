/*
 * Checks that validate recognises a KImagefile by its name or its content and reports its build
 * mode. It also checks that a rejected file prints the parser's message on standard error. The
 * validate helper runs the command without --json and folds the result into an Outcome, turning a
 * failure into its rendered text so it can be compared as a string. Each test writes its files
 * into a temporary directory that it owns.
 */
#include "cli/validate_kimagefile.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "cli/commands.hpp"
#include "support/temp_dir.hpp"

namespace orvane_build {
namespace {

// Holds both captured streams and the rendered error; failure stays empty when the command
// succeeds.
struct Outcome {
  bool ok = false;
  std::string out;
  std::string err;
  std::string failure;
};

Outcome validate(const std::string& path) {
  std::ostringstream out;
  std::ostringstream err;
  const auto result = run_validate(ValidateArgs{path, false}, Io{out, err});
  return Outcome{result.has_value(), out.str(), err.str(),
                 result ? "" : result.error().render()};
}

TEST(ValidateKImagefile, ReportsEachMode) {
  orvane_test::TempDir dir;
  struct Case {
    const char* file;
    const char* content;
    const char* report;
  };
  // Each case pairs a file name and YAML text with the report lines expected after the 'Valid
  // KImagefile' header. In the multi-stage case, a stage given by build instead of base is
  // reported as FROM scratch, and each step count is the length of that stage's steps list.
  const Case cases[] = {
      {"runtime.yml", "runtime: node20\n",
       "  Mode: runtime template (node20)\n"},
      {"stages.yaml",
       "stages:\n  builder:\n    base: golang:1.22\n    steps: [{run: go "
       "build}, {run: go vet}]\n"
       "  dep:\n    build: ./dep\n  final:\n    base: builder\n",
       "  Mode: multi-stage (3 stages)\n    [builder] FROM golang:1.22 (2 "
       "steps)\n"
       "    [dep] FROM scratch (0 steps)\n    [final] FROM builder (0 "
       "steps)\n"},
      {"single.KImagefile", "base: alpine:3.19\nsteps:\n- run: apk add curl\n",
       "  Mode: single-stage (FROM alpine:3.19)\n  Steps: 1\n"},
      {"wasm.yaml", "wasm: {language: rust}\n", "  Mode: WASM\n"},
      {"build.yaml", "build: ./base\n",
       "  Mode: empty (no build instructions)\n"},
      // Recognised by content although the name says Dockerfile.
      {"Dockerfile", "\n  base: debian\n",
       "  Mode: single-stage (FROM debian)\n  Steps: 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // The path is computed once because it is both validated and echoed in the expected header.
    const std::string path = dir.write(c.file, c.content).string();
    const Outcome outcome = validate(path);
    EXPECT_TRUE(outcome.ok) << outcome.err;
    EXPECT_EQ(outcome.out, "Valid KImagefile: " + path + "\n" + c.report);
    EXPECT_EQ(outcome.err, "");
  }
}

// A run value that is a number is rejected. Standard error gets the path and the parser's
// position, standard output stays empty, and the returned error renders only 'Validation failed'.
TEST(ValidateKImagefile, PrintsTheRejection) {
  orvane_test::TempDir dir;
  const std::string path =
      dir.write("app.yml", "base: a\nsteps:\n- run: 123\n").string();
  const Outcome outcome = validate(path);
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err,
            "Invalid KImagefile: " + path +
                "\nError: KImagefile parse error: steps[0].run: data did not "
                "match any variant of untagged enum KCommand at line 3 column "
                "8\n");
  EXPECT_EQ(outcome.failure, "Validation failed");

  // A .yml name wins over Dockerfile content.
  const std::string named = dir.write("x.yml", "FROM alpine\n").string();
  // Because the name selects the KImagefile parser, the whole Dockerfile line is read as a single
  // YAML string and fails the type check at its first character.
  EXPECT_EQ(validate(named).err,
            "Invalid KImagefile: " + named +
                "\nError: KImagefile parse error: invalid type: string \"FROM "
                "alpine\", "
                "expected struct KImage at line 1 column 1\n");
}

}  // namespace
}  // namespace orvane_build
