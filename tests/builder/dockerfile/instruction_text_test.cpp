/*
 * Pins two forms derived from an Instruction. debug_text() is a structural dump with variant
 * names, Some/None for optionals and escaped strings. cache_key() is a SipHash-1-3 over a framed
 * byte encoding of the fields, printed as 16 hex digits. onbuild() wraps an instruction in
 * ONBUILD. The key tests pin exact values, show that ENV and LABEL order does not change the key,
 * and show that changing one field or regrouping items does change it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "builder/dockerfile/instruction.hpp"
#include "builder/dockerfile/siphash.hpp"

namespace orvane_builder::dockerfile {
namespace {

using std::nullopt;
using namespace std::chrono_literals;

// The nested instruction is moved into a shared pointer to const, the form that OnbuildInstruction
// holds.
Instruction onbuild(Instruction nested) {
  return Instruction{OnbuildInstruction{
      std::make_shared<const Instruction>(std::move(nested))}};
}

TEST(InstructionText, PrintsTheStructuralForm) {
  struct Case {
    Instruction instruction;
    std::string expected;
  };
  const Case cases[] = {
      {{WorkdirInstruction{"/app"}}, R"(Workdir("/app"))"},
      {{ExposeInstruction{8080, ExposeProtocol::udp}},
       "Expose(ExposeInstruction { port: 8080, protocol: Udp })"},
      {{RunInstruction{ShellOrExec::shell("npm ci"), {}, nullopt, nullopt}},
       R"(Run(RunInstruction { command: Shell("npm ci"), mounts: [], network: None, security: None }))"},
      {{CmdInstruction{ShellOrExec::exec({"node", "index.js"})}},
       R"(Cmd(Exec(["node", "index.js"])))"},
      {{ArgInstruction{"NODE_ENV", "production"}},
       R"(Arg(ArgInstruction { name: "NODE_ENV", default: Some("production") }))"},
      {{UserInstruction{"a\"b\nc\\\t\x01"}}, R"(User("a\"b\nc\\\t\u{1}"))"},
      {{RunInstruction{ShellOrExec::exec({"make"}),
                       {RunMount{RunMount::Cache{"/root/.npm", nullopt,
                                                 CacheSharing::locked, false}},
                        RunMount{RunMount::Bind{"/src", "app", nullopt, true}},
                        RunMount{RunMount::Tmpfs{"/t", 1024}},
                        RunMount{RunMount::Secret{"", "tok", true}},
                        RunMount{RunMount::Ssh{"", "gh", false}}},
                       RunNetwork::none,
                       RunSecurity::insecure}},
       R"(Run(RunInstruction { command: Exec(["make"]), mounts: [)"
       R"(Cache { target: "/root/.npm", id: None, sharing: Locked, readonly: false, from: None, source: None }, )"
       R"(Bind { target: "/src", source: Some("app"), from: None, readonly: true }, )"
       R"(Tmpfs { target: "/t", size: Some(1024) }, )"
       R"(Secret { target: "", id: "tok", required: true }, )"
       R"(Ssh { target: "", id: Some("gh"), required: false }], )"
       R"(network: Some(None), security: Some(Insecure) }))"},
      {{CopyInstruction{
           {"a", "b"}, "/d", "builder", "1:1", nullopt, true, {"*.md"}}},
       R"(Copy(CopyInstruction { sources: ["a", "b"], destination: "/d", from: Some("builder"), )"
       R"(chown: Some("1:1"), chmod: None, link: true, exclude: ["*.md"] }))"},
      {{AddInstruction{
           {"x.tar"}, "/opt", nullopt, "644", false, "sha256:0", true}},
       R"(Add(AddInstruction { sources: ["x.tar"], destination: "/opt", chown: None, )"
       R"(chmod: Some("644"), link: false, checksum: Some("sha256:0"), keep_git_dir: true }))"},
      {{EnvInstruction{{{"B", "2"}, {"A", "1"}}}},
       R"(Env(EnvInstruction { vars: {"B": "2", "A": "1"} }))"},
      {{LabelInstruction{}}, "Label({})"},
      {{VolumeInstruction{}}, "Volume([])"},
      {{ShellInstruction{{"/bin/sh", "-c"}}}, R"(Shell(["/bin/sh", "-c"]))"},
      {{StopsignalInstruction{"SIGTERM"}}, R"(Stopsignal("SIGTERM"))"},
      {{EntrypointInstruction{ShellOrExec::shell("x")}},
       R"(Entrypoint(Shell("x")))"},
      {{HealthcheckInstruction{HealthcheckInstruction::None{}}},
       "Healthcheck(None)"},
      {{HealthcheckInstruction{HealthcheckInstruction::Check{
           ShellOrExec::shell("true"), 30s, 1500ms, 250ms, 3us, 3u}}},
       R"(Healthcheck(Check { command: Shell("true"), interval: Some(30s), )"
       "timeout: Some(1.5s), start_period: Some(250ms), start_interval: "
       "Some(3\xC2\xB5s), "
       "retries: Some(3) })"},
      {{HealthcheckInstruction{HealthcheckInstruction::Check{
           ShellOrExec::exec({}), 1ns, 1001ns, 90s, 1000000001ns, nullopt}}},
       "Healthcheck(Check { command: Exec([]), interval: Some(1ns), timeout: "
       "Some(1.001\xC2\xB5s), "
       "start_period: Some(90s), start_interval: Some(1.000000001s), retries: "
       "None })"},
      {onbuild(Instruction{WorkdirInstruction{"/x"}}),
       R"(Onbuild(Workdir("/x")))"},
  };
  // Each duration is printed in the largest of s, ms, µs and ns that does not exceed it, with a
  // decimal fraction for the remainder: 1500ms is 1.5s, 1001ns is 1.001µs and 1000000001ns is
  // 1.000000001s, so no value is rounded.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.instruction.debug_text(), c.expected);
  }
}

TEST(CacheKey, IsAStableSipHashOfTheFramedContent) {
  // Pinned values, cross-checked with CPython's SipHash-1-3 over the same
  // bytes: "WORKDIR" 0xFF "/app" 0xFF, and "EXPOSE" 0xFF 8080 (2 bytes LE)
  // "Udp" 0xFF.
  EXPECT_EQ(Instruction{WorkdirInstruction{"/app"}}.cache_key(),
            "16a7c21307ce7c09");
  EXPECT_EQ(
      (Instruction{ExposeInstruction{8080, ExposeProtocol::udp}}.cache_key()),
      "2addc019c1e514d3");

  // ONBUILD hashes the nested instruction's key text, not its fields.
  const Instruction nested{
      RunInstruction{ShellOrExec::shell("make"), {}, nullopt, nullopt}};
  // The expected key is rebuilt by hand from the tag, a 0xFF separator, the nested key's 16 hex
  // digits and another 0xFF.
  SipHasher13 expected;
  expected.write("ONBUILD\xFF" + nested.cache_key() + "\xFF");
  // 16 hex digits plus the terminating NUL; %016llx pads the 64-bit result with zeros, as the key
  // does.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx",
                static_cast<unsigned long long>(expected.finish()));
  EXPECT_EQ(onbuild(nested).cache_key(), hex);
}

TEST(CacheKey, EqualContentGivesEqualKeysAndAnyChangeAnother) {
  // The same ENV set given in another order must give the same key, although debug_text keeps the
  // order; LABEL behaves the same.
  const Instruction env_ab{EnvInstruction{{{"A", "1"}, {"B", "2"}}}};
  const Instruction env_ba{EnvInstruction{{{"B", "2"}, {"A", "1"}}}};
  EXPECT_EQ(env_ab.cache_key(), env_ba.cache_key());
  EXPECT_EQ(
      (Instruction{LabelInstruction{{{"k", "v"}, {"a", "b"}}}}.cache_key()),
      (Instruction{LabelInstruction{{{"a", "b"}, {"k", "v"}}}}.cache_key()));

  // {"a","b"}, {"a b"} and {"ab"} differ only in where items start and end, so the encoding has to
  // mark item boundaries for their keys to differ.
  const auto copy = [](std::vector<std::string> sources, bool link) {
    return Instruction{CopyInstruction{
        std::move(sources), "/d", nullopt, nullopt, nullopt, link, {}}};
  };
  // Sets only interval and retries, so the list can vary one optional at a time: absent against
  // present, and 1s against 1s plus 1ns.
  const auto check = [](std::optional<Duration> interval,
                        std::optional<std::uint32_t> retries) {
    return Instruction{HealthcheckInstruction{
        HealthcheckInstruction::Check{ShellOrExec::shell("true"), interval,
                                      nullopt, nullopt, nullopt, retries}}};
  };
  const auto run = [](ShellOrExec command, std::vector<RunMount> mounts = {},
                      std::optional<RunNetwork> network = nullopt) {
    return Instruction{RunInstruction{std::move(command), std::move(mounts),
                                      network, nullopt}};
  };
  // Each differs from the others in one field or in how items are framed.
  const std::vector<Instruction> distinct = {
      env_ab,
      Instruction{EnvInstruction{{{"A", "1"}, {"B", "3"}}}},
      Instruction{EnvInstruction{{{"A", "1B"}}}},
      Instruction{LabelInstruction{{{"A", "1"}, {"B", "2"}}}},
      copy({"a", "b"}, false),
      copy({"a b"}, false),
      copy({"ab"}, false),
      copy({"a", "b"}, true),
      run(ShellOrExec::shell("x")),
      run(ShellOrExec::exec({"x"})),
      run(ShellOrExec::shell("x"),
          {RunMount{RunMount::Tmpfs{"/t", std::nullopt}}}),
      run(ShellOrExec::shell("x"), {}, RunNetwork::none),
      Instruction{ArgInstruction{"A", nullopt}},
      Instruction{ArgInstruction{"A", ""}},
      check(nullopt, nullopt),
      check(std::chrono::seconds(1), nullopt),
      check(std::chrono::seconds(1) + std::chrono::nanoseconds(1), nullopt),
      check(nullopt, 0u),
      Instruction{HealthcheckInstruction{HealthcheckInstruction::None{}}},
      Instruction{WorkdirInstruction{"/app"}},
      Instruction{UserInstruction{"/app"}},
      onbuild(Instruction{WorkdirInstruction{"/app"}}),
  };
  // Every key must be 16 lowercase hex digits and unique in the list. On a collision, the
  // instruction's debug_text shows which one repeated a key, including the ARG pair with no
  // default and an empty default.
  std::set<std::string> keys;
  for (const auto& instruction : distinct) {
    const std::string key = instruction.cache_key();
    ASSERT_EQ(key.size(), 16u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos)
        << key;
    EXPECT_TRUE(keys.insert(key).second) << instruction.debug_text();
  }
}

}  // namespace
}  // namespace orvane_builder::dockerfile
