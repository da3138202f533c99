/*
 * Tests the option helpers. `Options::parse` checks an instruction's flags against a list of
 * allowed names, and the typed getters `text`, `texts` and `boolean` then return `Result` values.
 * `parse_size` turns size text into a byte count, and `parse_mount` turns a `--mount` spec into
 * one of the `RunMount` alternatives `Cache`, `Bind`, `Tmpfs`, `Secret` or `Ssh`. Failures from
 * `Options` are `InvalidInstruction` errors naming the instruction and a reason. `parse_mount`
 * errors are plain messages compared as text.
 */
#include "builder/dockerfile/options.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace orvane_builder::dockerfile {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(Options, ReadsValuesAndRejectsWhatTheInstructionCannotCarry) {
  const std::vector<std::string> flags = {"--from=a", "--link", "--from=b",
                                          "--exclude=x", "--exclude=y"};
  // "chown" is allowed but never given, so `text` reads it as a present `Result` holding
  // `nullopt`, and `boolean` reads false.
  const auto options =
      Options::parse("COPY", flags, {"from", "link", "exclude", "chown"});
  ASSERT_TRUE(options.has_value());
  EXPECT_EQ(*options->text("from"), "a");  // the first one wins
  EXPECT_EQ(*options->text("chown"), std::nullopt);
  // A repeated option read with `texts` yields every value in flag order.
  EXPECT_EQ(*options->texts("exclude"), (std::vector<std::string>{"x", "y"}));
  // A bare "--link" with no "=" reads as true.
  EXPECT_TRUE(*options->boolean("link"));
  EXPECT_FALSE(*options->boolean("chown"));

  struct Case {
    std::vector<std::string> flags;
    std::string reason;
  };
  // Some reasons come from `parse` itself: an unknown name, matched with case ("--From"). Others
  // appear only when a getter reads the value: a missing value, or a boolean that is neither true
  // nor false. A later "--link=" with an empty value is rejected even after a valid bare "--link".
  const Case errors[] = {
      {{"--parents"}, "Unknown option: --parents"},
      {{"--From=x"}, "Unknown option: --From"},
      {{"--from"}, "Missing value for option --from"},
      {{"--link=yes"},
       "Invalid value for option --link: 'yes' (expected true or false)"},
      {{"--link", "--link="},
       "Invalid value for option --link: '' (expected true or false)"},
  };
  for (const auto& c : errors) {
    SCOPED_TRACE(c.reason);
    auto parsed = Options::parse("COPY", c.flags, {"from", "link"});
    // A default `Result<void>` holds a value. It stays that way if every step passes, and the
    // ASSERT below then fails.
    Result<void> outcome;
    if (!parsed) {
      outcome = std::unexpected(parsed.error());
    } else if (const auto from = parsed->text("from"); !from) {
      outcome = std::unexpected(from.error());
    } else if (const auto link = parsed->boolean("link"); !link) {
      outcome = std::unexpected(link.error());
    }
    ASSERT_FALSE(outcome.has_value());
    const auto* e = outcome.error().get_if<InvalidInstruction>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->instruction, "COPY");
    EXPECT_EQ(e->reason, c.reason);
  }
  // Boolean values match without regard to case, so "FALSE" reads as false.
  EXPECT_FALSE(
      *Options::parse("COPY", {"--link=FALSE"}, {"link"})->boolean("link"));
}

// Units are powers of two: "64m" is 64 × 2^20. "1.5g" is 1.5 × 2^30 = 3 × 2^29 = 1,610,612,736. A
// space and a "KiB" suffix are accepted. "1.g" fails for lack of a digit after the point.
// "9999999p" fails because it is about 1.1e22 bytes, beyond `uint64_t`.
TEST(Size, ReadsByteSizes) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {"1024", 1024},
      {"64m", 64ull << 20},
      {"1.5g", 3ull << 29},
      {"512 KiB", 512 << 10},
      {"2b", 2},
      {"", std::nullopt},
      {"m", std::nullopt},
      {"1x", std::nullopt},
      {"1.g", std::nullopt},
      {"9999999p", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_size(c.text), c.expected);
  }
}

// Keys, the type and the sharing value match without regard to case. A spec without a type is a
// bind mount, and binds are read-only unless "rw" or "readonly=false" is given. "dst" and
// "destination" mean target, "src" means source, and "tmpfs-size" means size. Mode is read as
// octal. The cases show the `Cache` field order: target, id, sharing, readonly, from, source,
// mode, uid, gid.
TEST(Mount, ReadsEveryMountType) {
  struct Case {
    const char* spec;
    RunMount expected;
  };
  const Case cases[] = {
      {"type=cache,target=/root/.npm",
       {RunMount::Cache{"/root/.npm", std::nullopt, CacheSharing::locked,
                        false}}},
      {"TYPE=Cache,dst=/c,id=npm,sharing=Private,ro",
       {RunMount::Cache{"/c", "npm", CacheSharing::private_, true}}},
      {"type=cache,target=/c,from=deps,source=/cache",
       {RunMount::Cache{"/c", std::nullopt, CacheSharing::locked, false,
                        "deps", "/cache"}}},
      {"type=cache,target=/c,uid=1000,gid=1001,mode=0700",
       {RunMount::Cache{"/c", std::nullopt, CacheSharing::locked, false,
                        std::nullopt, std::nullopt, 0700, 1000, 1001}}},
      {"target=/src",
       {RunMount::Bind{"/src", std::nullopt, std::nullopt, true}}},
      {"type=bind,source=app,from=builder,destination=/app,rw",
       {RunMount::Bind{"/app", "app", "builder", false}}},
      {"type=bind,src=a,target=/a,readonly=false",
       {RunMount::Bind{"/a", "a", std::nullopt, false}}},
      {"type=tmpfs,target=/tmp,size=64m",
       {RunMount::Tmpfs{"/tmp", 64ull << 20}}},
      {"type=tmpfs,target=/tmp,tmpfs-size=1024",
       {RunMount::Tmpfs{"/tmp", 1024}}},
      {"type=secret,id=npmrc,target=/root/.npmrc,required",
       {RunMount::Secret{"/root/.npmrc", "npmrc", true}}},
      {"type=secret,target=/run/secrets/token/",
       {RunMount::Secret{"/run/secrets/token/", "token", false}}},
      {"type=secret,src=aws", {RunMount::Secret{"", "aws", false}}},
      {"type=secret,id=k,mode=0440,uid=1000,gid=0",
       {RunMount::Secret{"", "k", false, 0440, 1000, 0}}},
      {"type=ssh", {RunMount::Ssh{"", std::nullopt, false}}},
      {"type=ssh,id=github,required=true", {RunMount::Ssh{"", "github", true}}},
      // No target: the build mounts it at the working directory.
      {"type=bind,source=src", {RunMount::Bind{"", "src", std::nullopt, true}}},
      // SELinux relabelling asks for nothing where it is off.
      {"type=bind,target=/z,z,Z",
       {RunMount::Bind{"/z", std::nullopt, std::nullopt, true}}},
      {"\"type=bind\",\"target=/a,b\"",
       {RunMount::Bind{"/a,b", std::nullopt, std::nullopt, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    const auto mount = parse_mount(c.spec);
    ASSERT_TRUE(mount.has_value()) << mount.error();
    EXPECT_EQ(*mount, c.expected);
  }
}

// Mode must be octal and at most 07777, so "0999" and "17777" fail, and uid must not be negative.
// Each key is checked against the mount type. An empty field between two commas is an error, as is
// a quote inside an unquoted field.
TEST(Mount, RejectsWhatItCannotCarry) {
  struct Case {
    const char* spec;
    const char* error;
  };
  const Case cases[] = {
      {"", "empty mount specification"},
      {"type=volume,target=/x", "unsupported mount type 'volume'"},
      {"type=cache", "a cache mount needs a target"},
      {"type=secret,id=a,mode=0999", "invalid value for mode: 0999"},
      {"type=secret,id=a,mode=17777", "invalid value for mode: 17777"},
      {"type=secret,id=a,uid=-1", "invalid value for uid: -1"},
      {"type=ssh,mode=0600", "'mode' is not supported for ssh mounts"},
      {"type=cache,target=/c,source=/x",
       "'source' is not supported for cache mounts"},
      {"type=bind,target=/b,sharing=shared",
       "'sharing' is not supported for bind mounts"},
      {"type=tmpfs,target=/t,ro",
       "'readonly' is not supported for tmpfs mounts"},
      {"type=tmpfs,target=/t,size=lots", "invalid value for size: lots"},
      {"type=secret", "a secret mount needs an id, a source or a target"},
      {"type=secret,id=a,src=b", "both source and id can't be set"},
      {"type=bind,target=/b,ro=maybe", "invalid value for ro: maybe"},
      {"type=cache,target=/c,sharing=all", "unsupported sharing value 'all'"},
      {"type=cache,,target=/c", "invalid field '' must be a key=value pair"},
      {"type=cache,target=/c,color=red",
       "unexpected key 'color' in 'color=red'"},
      {"type=bind,target=a\"b", "bare \" in non-quoted field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    const auto mount = parse_mount(c.spec);
    ASSERT_FALSE(mount.has_value());
    EXPECT_EQ(mount.error(), c.error);
  }
}

}  // namespace
}  // namespace orvane_builder::dockerfile
