#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>
#include <string>

#include "cli/commands.hpp"
#include "support/temp_dir.hpp"

namespace orvane_build {
namespace {

struct Outcome {
  CommandResult result;
  std::string out;
  std::string err;
};

Outcome validate(const std::string& path, bool json = false) {
  std::ostringstream out;
  std::ostringstream err;
  auto result = run_validate(ValidateArgs{path, json}, Io{out, err});
  return Outcome{std::move(result), out.str(), err.str()};
}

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

  const auto empty = validate(dir.write("empty/Dockerfile", "").string());
  ASSERT_TRUE(empty.result.has_value());
  EXPECT_NE(empty.out.find("  Stages: 0\n"), std::string::npos);
}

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
  EXPECT_EQ(doc, expected) << o.out;
  // Fields keep the model's order.
  EXPECT_LT(o.out.find("\"index\""), o.out.find("\"instructions\""));
}

TEST(Validate, RejectsBadFilesWithClearMessages) {
  orvane_test::TempDir dir;
  const auto bad = dir.write("Dockerfile", "FROM a\nEXPOSE 70000\n");
  auto o = validate(bad.string(), true);
  ASSERT_FALSE(o.result.has_value());
  EXPECT_EQ(o.result.error().render(), "Validation failed");
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Invalid Dockerfile: " + bad.string() +
                       "\nError: Invalid instruction 'EXPOSE': Invalid port "
                       "number: 70000\n");

  const auto syntax = dir.write("syntax/Dockerfile", "FROM a\n\nRUN <<EOF\n");
  o = validate(syntax.string());
  ASSERT_FALSE(o.result.has_value());
  EXPECT_NE(o.err.find("Error: Dockerfile parse error at line 3: "), std::string::npos);

  struct Case {
    std::string path;
    std::string failure;
  };
  const std::string missing = (dir.path() / "missing").string();
  const std::string binary =
      dir.write("binary/Dockerfile", std::string("FROM a\n\xff\xfe\x00\x01", 11))
          .string();
  const Case cases[] = {
      {missing, "File not found: " + missing},
      {dir.path().string(),
       "Failed to read " + dir.path().string() + ": Is a directory"},
      {binary,
       "Failed to read " + binary + ": stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    o = validate(c.path);
    ASSERT_FALSE(o.result.has_value());
    EXPECT_EQ(o.result.error().render(), c.failure);
    EXPECT_EQ(o.out, "");
  }
}

}  // namespace
}  // namespace orvane_build
