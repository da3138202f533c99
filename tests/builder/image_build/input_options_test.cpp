/*
 * Tests the parsers for the --secret, --ssh, --build-context and --output option strings, and
 * `read_secret`, which loads a secret's value. Each parser returns the parsed struct, or an error
 * for any malformed or unsupported spec. Each case table pairs a spec with the expected result, or
 * with nullopt when the spec must be refused.
 */
#include "builder/image_build/input_options.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "support/temp_dir.hpp"

namespace orvane_builder::image_build {
namespace {

using Kind = SecretOption::Kind;

TEST(SecretOptionGrammar, SourcesAndRefusals) {
  const struct {
    const char* spec;
    std::optional<SecretOption> expected;  // nullopt: refused
  } cases[] = {
      {"id=npm,src=/run/npmrc", SecretOption{"npm", Kind::file, "/run/npmrc"}},
      {"id=npm,source=rel/f", SecretOption{"npm", Kind::file, "rel/f"}},
      {"id=tok,env=GH_TOKEN", SecretOption{"tok", Kind::env, "GH_TOKEN"}},
      {"id=TOKEN", SecretOption{"TOKEN", Kind::env, "TOKEN"}},
      {"type=env,id=A", SecretOption{"A", Kind::env, "A"}},
      {"type=file,id=a,src=f", SecretOption{"a", Kind::file, "f"}},
      {"src=/f", std::nullopt},                 // no id
      {"id=", std::nullopt},                    // empty id
      {"id=a/b,src=f", std::nullopt},           // an id is not a path
      {"id=..,src=f", std::nullopt},
      {"id=a,src=f,env=V", std::nullopt},       // two sources
      {"id=a,type=file", std::nullopt},         // file without src
      {"id=a,type=env,src=f", std::nullopt},
      {"id=a,type=ssh", std::nullopt},
      {"id=a,colour=red", std::nullopt},
      {"id=a,,src=f", std::nullopt},
      {"id", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_secret_option(c.spec);
    if (c.expected) {
      ASSERT_TRUE(parsed.has_value()) << c.spec << ": " << parsed.error();
      EXPECT_EQ(*parsed, *c.expected) << c.spec;
    } else {
      EXPECT_FALSE(parsed.has_value()) << c.spec;
      if (!parsed) {
        // Every refusal message starts with the option's name.
        EXPECT_TRUE(parsed.error().starts_with("--secret: ")) << parsed.error();
      }
    }
  }
}

TEST(SecretOptionGrammar, ReadingAValueNamesTheIdNeverTheValue) {
  const orvane_test::TempDir dir;
  const auto file = dir.write("npmrc", "//registry/:_authToken=s3cr3t\n");
  // The file's content is returned byte for byte, including the trailing newline.
  const auto from_file =
      read_secret(SecretOption{"npm", Kind::file, file.string()});
  ASSERT_TRUE(from_file.has_value());
  EXPECT_EQ(*from_file, "//registry/:_authToken=s3cr3t\n");

  ::setenv("ORVANE_TEST_SECRET", "v@lue", 1);
  EXPECT_EQ(read_secret(SecretOption{"x", Kind::env, "ORVANE_TEST_SECRET"}),
            "v@lue");
  ::unsetenv("ORVANE_TEST_SECRET");
  const auto unset =
      read_secret(SecretOption{"x", Kind::env, "ORVANE_TEST_SECRET"});
  ASSERT_FALSE(unset.has_value());
  // The error names the secret's id.
  EXPECT_NE(unset.error().display().find("secret 'x'"), std::string::npos);

  // Both a missing path and a directory fail, and each error names the id.
  for (const auto& bad : {dir.path() / "missing", dir.path()}) {
    const auto failed = read_secret(SecretOption{"npm", Kind::file, bad});
    ASSERT_FALSE(failed.has_value()) << bad;
    EXPECT_NE(failed.error().display().find("secret 'npm'"),
              std::string::npos);
  }
  // One byte over `kMaxSecretSize` is enough to be refused.
  const auto big =
      dir.write("big", std::string(kMaxSecretSize + 1, 'x'));
  EXPECT_FALSE(
      read_secret(SecretOption{"big", Kind::file, big.string()}).has_value());
}

TEST(SshOptionGrammar, DefaultAndNamedAgents) {
  // "default" alone gives an agent with an empty socket path.
  EXPECT_EQ(parse_ssh_option("default"), (SshOption{"default", ""}));
  EXPECT_EQ(parse_ssh_option("gh=/tmp/agent.sock"),
            (SshOption{"gh", "/tmp/agent.sock"}));
  // Refused: an empty spec, an empty name, an empty path, a comma list of paths, a space, and a
  // '/' in the name.
  for (const char* bad : {"", "=/s", "gh=", "gh=/a,/b", "a b", "a/b=/s"}) {
    EXPECT_FALSE(parse_ssh_option(bad).has_value()) << bad;
  }
}

TEST(BuildContextOptionGrammar, PathsAndImages) {
  using K = BuildContextOption::Kind;
  // The spec splits at the first '=', so "a=b=c" gives the path "b=c".
  EXPECT_EQ(parse_build_context_option("libs=../libs"),
            (BuildContextOption{"libs", K::path, "../libs"}));
  EXPECT_EQ(parse_build_context_option("base=docker-image://alpine:3.19"),
            (BuildContextOption{"base", K::image, "alpine:3.19"}));
  EXPECT_EQ(parse_build_context_option("a=b=c"),
            (BuildContextOption{"a", K::path, "b=c"}));
  // Refused: no '=', an empty name or value, an empty image reference, other URL schemes, and
  // names that hold ':' or a space.
  for (const char* bad :
       {"libs", "=dir", "libs=", "x=docker-image://", "x=https://h/r.git",
        "x=oci-layout:///l", "a:b=dir", "a b=dir"}) {
    EXPECT_FALSE(parse_build_context_option(bad).has_value()) << bad;
  }
}

TEST(OutputOptionGrammar, LocalAndTarDestinations) {
  using K = OutputOption::Kind;
  const struct {
    const char* spec;
    std::optional<OutputOption> expected;
  } cases[] = {
      {"out", OutputOption{K::local, "out", false}},
      {"-", OutputOption{K::tar, "-", false}},
      {"type=local,dest=out", OutputOption{K::local, "out", false}},
      {"dest=out", OutputOption{K::local, "out", false}},
      {"type=tar,dest=-", OutputOption{K::tar, "-", false}},
      {"type=tar,dest=a.tar", OutputOption{K::tar, "a.tar", false}},
      {"type=local,dest=o,overwrite=true", OutputOption{K::local, "o", true}},
      {"type=local", std::nullopt},
      {"type=local,dest=-", std::nullopt},
      {"type=image,name=x", std::nullopt},
      {"type=registry,dest=x", std::nullopt},
      {"type=local,dest=o,overwrite=maybe", std::nullopt},
      {"type=local,dest=o,", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_output_option(c.spec);
    if (c.expected) {
      ASSERT_TRUE(parsed.has_value()) << c.spec << ": " << parsed.error();
      EXPECT_EQ(*parsed, *c.expected) << c.spec;
    } else {
      EXPECT_FALSE(parsed.has_value()) << c.spec;
    }
  }
}

}  // namespace
}  // namespace orvane_builder::image_build
