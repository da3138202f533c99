/*
 * Exercises the validate command over Dockerfiles, KImagefiles, pipeline manifests and
 * directories, in both text and --json form. The validate helper keeps the full CommandResult
 * beside the captured streams, so a test can check both the rendered error and the printed report.
 * In text mode a valid file gives a 'Valid ...' summary on standard output, and a rejected
 * Dockerfile gives an 'Invalid ...' report on standard error. With --json the command writes one
 * document to standard output even when the file cannot be read. Files come from a TempDir whose
 * write creates any needed subdirectories and returns the path.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <sstream>
#include <string>

#include "cli/commands.hpp"
#include "support/temp_dir.hpp"

namespace orvane_build {
namespace {

// The result is kept whole rather than as a flag so a test can render its error.
struct Outcome {
  CommandResult result;
  std::string out;
  std::string err;
};

// json defaults to false, so most calls ask for the text report.
Outcome validate(const std::string& path, bool json = false) {
  std::ostringstream out;
  std::ostringstream err;
  auto result = run_validate(ValidateArgs{path, json}, Io{out, err});
  return Outcome{std::move(result), out.str(), err.str()};
}

// Instruction counts are per stage and leave out FROM. The first stage has RUN and COPY. The
// second has FROM, then EXPOSE with its two ports, which counts as one instruction. A stage
// without AS prints as (unnamed).
TEST(Validate, ReportsTheStagesOfAValidDockerfile) {
  orvane_test::TempDir dir;
  const auto path = dir.write("Dockerfile",
                              "FROM debian:12 AS builder\n"
                              "RUN make\nCOPY . /src\n"
                              "FROM alpine\nEXPOSE 80 443\n");
  const auto o = validate(path.string());
  ASSERT_TRUE(o.result.has_value());
  EXPECT_EQ(o.out, "Valid Dockerfile: " + path.string() +
                       "\n"
                       "  Stages: 2\n"
                       "    [0] builder - FROM debian:12 (2 instructions)\n"
                       "    [1] (unnamed) - FROM alpine (2 instructions)\n");
  EXPECT_EQ(o.err, "");

}

// The expected model pins how values are normalised. ${BASE} stays unexpanded as the image, with
// tag 3.19. The cache mount gets sharing 'locked' and readonly false when neither is given.
// --interval=30s becomes 30000000000 nanoseconds. ONBUILD holds its trigger as a nested
// instruction. scratch is a base kind of its own, carrying only kind and text.
TEST(Validate, PrintsTheModelAsJson) {
  orvane_test::TempDir dir;
  const auto path = dir.write("Dockerfile",
                              "ARG BASE=alpine\n"
                              "FROM --platform=linux/arm64 ${BASE}:3.19 AS base\n"
                              "RUN --mount=type=cache,target=/root/.cache make\n"
                              "HEALTHCHECK --interval=30s CMD [\"true\"]\n"
                              "ONBUILD ENV A=1\n"
                              "FROM scratch\nCOPY --from=base /a /b\n");
  const auto o = validate(path.string(), true);
  ASSERT_TRUE(o.result.has_value());
  const auto doc = nlohmann::json::parse(o.out);
  const auto expected = nlohmann::json::parse(R"({
    "valid": true, "kind": "dockerfile",
    "global_args": [{"name": "BASE", "default": "alpine"}],
    "stages": [
      {"index": 0, "name": "base", "platform": "linux/arm64",
       "base_image": {"kind": "registry", "image": "${BASE}", "tag": "3.19",
                      "digest": null, "text": "${BASE}:3.19"},
       "instructions": [
         {"instruction": "RUN", "command": {"shell": "make"},
          "mounts": [{"type": "cache", "target": "/root/.cache", "id": null,
                      "sharing": "locked", "readonly": false}],
          "network": null, "security": null},
         {"instruction": "HEALTHCHECK",
          "check": {"command": {"exec": ["true"]}, "interval_ns": 30000000000,
                    "timeout_ns": null, "start_period_ns": null,
                    "start_interval_ns": null, "retries": null}},
         {"instruction": "ONBUILD",
          "trigger": {"instruction": "ENV", "vars": {"A": "1"}}}
       ]},
      {"index": 1, "name": null, "platform": null,
       "base_image": {"kind": "scratch", "text": "scratch"},
       "instructions": [
         {"instruction": "COPY", "sources": ["/a"], "destination": "/b",
          "from": "base", "chown": null, "chmod": null, "link": false,
          "exclude": []}
       ]}
    ]
  })");
  // Comparing parsed documents ignores key order and spacing, which is why order is then checked
  // on the raw text.
  EXPECT_EQ(doc, expected) << o.out;
  // Fields keep the model's order.
  EXPECT_LT(o.out.find("\"index\""), o.out.find("\"instructions\""));
}

// A failure is reported in two places. The returned error renders only 'Validation failed', while
// standard error carries the path, the line and the instruction's reason. Here the reason is that
// 70000 is above the largest port number, 65535.
TEST(Validate, RejectsBadFilesWithClearMessages) {
  orvane_test::TempDir dir;
  const auto bad = dir.write("Dockerfile", "FROM a\nEXPOSE 70000\n");
  auto o = validate(bad.string());
  ASSERT_FALSE(o.result.has_value());
  EXPECT_EQ(o.result.error().render(), "Validation failed");
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Invalid Dockerfile: " + bad.string() +
                       "\nError: " + bad.string() +
                       ":2: Invalid instruction 'EXPOSE': "
                       "Invalid port number: 70000\n");

  // A misspelt keyword and a file without a stage are not valid.
  for (const auto& [text, error] :
       {std::pair<std::string, std::string>{
            "FROM a\nRUN echo setup\nUSR nobody\nCMD [\"id\"]\n",
            "/Dockerfile:3: unknown instruction: "
            "USR\n"},
        {"", "/Dockerfile:1: no build stage: the "
             "Dockerfile needs a FROM instruction\n"}}) {
    o = validate(dir.write("wrong/Dockerfile", text).string());
    ASSERT_FALSE(o.result.has_value()) << text;
    EXPECT_TRUE(o.err.ends_with(error)) << o.err;
  }

  // An unterminated heredoc must be reported at its line; only the 'path:3: ' prefix is fixed and
  // the rest of the message is left unchecked.
  const auto syntax = dir.write("syntax/Dockerfile", "FROM a\n\nRUN <<EOF\n");
  o = validate(syntax.string());
  ASSERT_FALSE(o.result.has_value());
  EXPECT_NE(o.err.find("Error: " + syntax.string() + ":3: "),
            std::string::npos);

  struct Case {
    std::string path;
    std::string failure;
  };
  // These are three inputs that cannot be read at all. The first is a path that does not exist.
  // The second is a directory with nothing buildable, reported under the Dockerfile name it falls
  // back to. The third is a file that is not valid UTF-8.
  const std::string missing = (dir.path() / "missing").string();
  // The explicit length of 11 keeps the embedded NUL byte and the byte after it, which the
  // C-string constructor would drop.
  const std::string binary =
      dir.write("binary/Dockerfile", std::string("FROM a\n\xff\xfe\x00\x01", 11))
          .string();
  // binary/sub is created as an empty directory, so the command resolves a directory and finds no
  // file in it.
  const std::string no_file = dir.path().string() + "/binary/sub";
  std::filesystem::create_directories(no_file);
  const Case cases[] = {
      {missing, "File not found: " + missing},
      {no_file, "File not found: " + no_file + "/Dockerfile"},
      {binary,
       "Failed to read " + binary + ": stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    o = validate(c.path);
    ASSERT_FALSE(o.result.has_value());
    EXPECT_EQ(o.result.error().render(), c.failure);
    EXPECT_EQ(o.out, "");
    // With --json the failure is still one document on standard output.
    o = validate(c.path, true);
    ASSERT_FALSE(o.result.has_value());
    // A read failure has no line in the file, so error.line must be null.
    const auto doc = nlohmann::json::parse(o.out);
    EXPECT_EQ(doc["valid"], false);
    EXPECT_EQ(doc["error"]["message"], c.failure);
    EXPECT_TRUE(doc["error"]["line"].is_null());
  }
}

// Each case gives the expected validity, the kind chosen from the file name and, for an invalid
// file, the line of the error. A dependency cycle in a pipeline is not tied to a line, so its line
// is null.
TEST(Validate, JsonIsOneDocumentForEveryKindValidOrNot) {
  orvane_test::TempDir dir;
  struct Case {
    const char* file;
    std::string text;
    bool valid;
    const char* kind;
    // nullptr builds a JSON null. It is compared only for invalid files, where it means the error
    // has no position.
    nlohmann::json line;  // of the error
  };
  const Case cases[] = {
      {"Dockerfile", "FROM a\n", true, "dockerfile", nullptr},
      {"bad/Dockerfile", "FROM a\nRUN x\nUSR nobody\n", false, "dockerfile",
       3},
      {"expose/Dockerfile", "FROM a\nEXPOSE 70000\n", false, "dockerfile",
       2},
      {"KImagefile", "base: a\n", true, "kimagefile", nullptr},
      {"bad/KImagefile", "base: a\nsteps:\n  - rn: x\n", false,
       "kimagefile", 3},
      {"pipeline.yaml", "images:\n  a: {file: A}\n", true, "pipeline",
       nullptr},
      {"cycle/pipeline.yaml",
       "images:\n  a: {file: A, depends_on: [b]}\n"
       "  b: {file: B, depends_on: [a]}\n",
       false, "pipeline", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto o = validate(dir.write(c.file, c.text).string(), true);
    EXPECT_EQ(o.result.has_value(), c.valid);
    const auto doc = nlohmann::json::parse(o.out);
    EXPECT_EQ(doc["valid"], c.valid);
    EXPECT_EQ(doc["kind"], c.kind);
    if (!c.valid) {
      EXPECT_EQ(doc["error"]["line"], c.line);
      EXPECT_FALSE(doc["error"]["message"].get<std::string>().empty());
    }
  }
}

// Images are grouped into waves by dependency. base depends on nothing, so it is wave 1. app and
// web both depend only on base, so they share wave 2 and are listed on one line.
TEST(Validate, ChecksPipelinesAndTheFileADirectoryBuildsFrom) {
  orvane_test::TempDir dir;
  const auto manifest =
      dir.write("pipeline.yaml",
                "images:\n  base: {file: Dockerfile}\n"
                "  app: {file: Dockerfile, depends_on: [base]}\n"
                "  web: {file: Dockerfile, depends_on: [base]}\n");
  auto o = validate(manifest.string());
  ASSERT_TRUE(o.result.has_value()) << o.err;
  EXPECT_EQ(o.out, "Valid pipeline: " + manifest.string() +
                       "\n  Images: 3\n    wave 1: base\n    wave 2: app "
                       "web\n");
  // A depends_on entry that names no image in the manifest is rejected, and the message names the
  // missing image.
  o = validate(dir.write("unknown/pipeline.yaml",
                         "images:\n  a: {file: A, depends_on: [nope]}\n")
                   .string());
  ASSERT_FALSE(o.result.has_value());
  EXPECT_NE(o.err.find("depends on unknown image 'nope'"), std::string::npos)
      << o.err;

  // A directory: its KImagefile, else its Dockerfile, else its
  // Containerfile, as a build of it would choose.
  dir.write("ctx/Containerfile", "FROM a\n");
  o = validate((dir.path() / "ctx").string());
  // Only the first line is compared, because it names the file in the directory that was chosen.
  EXPECT_EQ(o.out.substr(0, o.out.find('\n')),
            "Valid Dockerfile: " + (dir.path() / "ctx/Containerfile").string());
  // Adding a Dockerfile beside the Containerfile changes the choice, and adding a KImagefile then
  // overrides both. Each addition checks one step of the preference order.
  dir.write("ctx/Dockerfile", "FROM a\nFROM b\n");
  o = validate((dir.path() / "ctx").string());
  EXPECT_EQ(o.out.substr(0, o.out.find('\n')),
            "Valid Dockerfile: " + (dir.path() / "ctx/Dockerfile").string());
  dir.write("ctx/KImagefile", "base: a\n");
  o = validate((dir.path() / "ctx").string());
  EXPECT_EQ(o.out.substr(0, o.out.find('\n')),
            "Valid KImagefile: " + (dir.path() / "ctx/KImagefile").string());
}

}  // namespace
}  // namespace orvane_build
