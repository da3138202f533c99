/*
 * Checks how BuildahCommand builds argument vectors, how it prints them as a quoted command line
 * and as a structured debug dump, and how masking hides secrets in both printed forms. The
 * standalone helpers mask_secrets and json_escape get tests of their own. Masking changes only the
 * printed text: the argument vector that goes to the child keeps the real value.
 */
#include "builder/buildah/command.hpp"

#include <gtest/gtest.h>

namespace orvane_builder::buildah {
namespace {

// commit puts "--format <fmt>" and then "--squash" ahead of the container and image; a nullopt
// format and false squash leave both flags out.
TEST(BuildahCommand, ReadyMadeCommands) {
  EXPECT_EQ(BuildahCommand::rm("c1").args,
            (std::vector<std::string>{"rm", "c1"}));
  EXPECT_EQ(BuildahCommand::tag("img", "app:1").args,
            (std::vector<std::string>{"tag", "img", "app:1"}));
  EXPECT_EQ(BuildahCommand::commit("c1", "img", "docker", true).args,
            (std::vector<std::string>{"commit", "--format", "docker",
                                      "--squash", "c1", "img"}));
  EXPECT_EQ(BuildahCommand::commit("c1", "img", std::nullopt, false).args,
            (std::vector<std::string>{"commit", "c1", "img"}));
  EXPECT_EQ(BuildahCommand("from").arg("scratch").args,
            (std::vector<std::string>{"from", "scratch"}));
}

// to_command_string starts with "buildah". An argument with a space or a quote is wrapped in
// double quotes, with inner quotes backslash-escaped, so "a\"b" is quoted though it has no space.
// Plain arguments such as 8080/tcp stay bare, and an empty one adds nothing between its
// separators, which leaves two spaces.
TEST(BuildahCommand, PrintableLineAndStructuralText) {
  EXPECT_EQ(BuildahCommand("run")
                .arg("c1")
                .arg("--")
                .arg("/bin/sh")
                .arg("-c")
                .arg("echo hello world")
                .to_command_string(),
            "buildah run c1 -- /bin/sh -c \"echo hello world\"");
  EXPECT_EQ(BuildahCommand("config")
                .arg("--port")
                .arg("8080/tcp")
                .arg("c1")
                .to_command_string(),
            "buildah config --port 8080/tcp c1");
  // Quotes are escaped, an empty argument prints as nothing.
  EXPECT_EQ(BuildahCommand("x")
                .arg("say \"hi\"")
                .arg("")
                .arg("a\"b")
                .to_command_string(),
            "buildah x \"say \\\"hi\\\"\"  \"a\\\"b\"");

  // debug_text lists the program, every argument and every env pair, using JSON-style escaping, as
  // the quote inside "x\"y" shows.
  EXPECT_EQ(
      BuildahCommand::rm("c1").debug_text(),
      R"(BuildahCommand { program: "buildah", args: ["rm", "c1"], env: {} })");
  BuildahCommand with_env("run");
  with_env.env.set("A", "x\"y");
  EXPECT_EQ(
      with_env.debug_text(),
      R"(BuildahCommand { program: "buildah", args: ["run"], env: {"A": "x\"y"} })");
}

TEST(BuildahCommand, SecretsAreMaskedInEveryPrintedForm) {
  // Each row is the input text, the secrets to hide and the expected result. Every hit becomes
  // exactly four asterisks whatever its length. The longer secret is tried first, so "abcdef"
  // hides whole rather than leaving "def". A partial match ("ab" against "abc") and an empty
  // secret change nothing.
  const struct {
    const char* text;
    std::vector<std::string> secrets;
    const char* masked;
  } cases[] = {
      {"TOKEN=abc", {}, "TOKEN=abc"},
      {"TOKEN=abc", {"abc"}, "TOKEN=****"},
      {"abcabc-abc", {"abc"}, "********-****"},
      {"key=abcdef", {"abc", "abcdef"}, "key=****"},  // the longer wins
      {"x=ab", {"abc"}, "x=ab"},
      {"x=", {""}, "x="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mask_secrets(c.text, c.secrets), c.masked) << c.text;
  }

  BuildahCommand run("run");
  run.arg("--env").arg("API_TOKEN=hunter2").arg("ctr").arg("echo hunter2");
  run.env.set("PASS", "hunter2");
  // The empty secret in this list is ignored, as in the last table row, rather than matching
  // everywhere.
  run.mask({"hunter2", ""});
  EXPECT_EQ(run.to_command_string(),
            "buildah run --env API_TOKEN=**** ctr \"echo ****\"");
  EXPECT_EQ(run.debug_text().find("hunter2"), std::string::npos)
      << run.debug_text();
  EXPECT_EQ(run.args[2], "API_TOKEN=hunter2");  // the child gets the value
}

TEST(BuildahCommand, JsonEscape) {
  EXPECT_EQ(json_escape("a\\b\"c\nd\re\tf\x1f"
                        "g\x7f"),
            "a\\\\b\\\"c\\nd\\re\\tf\\u001fg\x7f");
  EXPECT_EQ(json_escape("\xC3\xA9"), "\xC3\xA9");
}

}  // namespace
}  // namespace orvane_builder::buildah
