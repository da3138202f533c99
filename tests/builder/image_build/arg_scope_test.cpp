#include "builder/image_build/arg_scope.hpp"

#include <gtest/gtest.h>

#include "builder/image_build/platform.hpp"

namespace orvane_builder::image_build {
namespace {

using dockerfile::ArgInstruction;

TEST(ArgScope, GlobalArgumentsTakeBuildArgsOverDefaults) {
  const auto globals =
      ArgScope::global({{"REGISTRY", "localhost"},
                        {"IMAGE", "${REGISTRY}/app"},
                        {"TAG", "1"},
                        {"BARE", {}}},
                       StringMap{{"TAG", "2"}, {"OTHER", "x"}}, '\\');
  ASSERT_TRUE(globals.has_value());
  EXPECT_EQ(globals->values(), (StringMap{{"REGISTRY", "localhost"},
                                          {"IMAGE", "localhost/app"},
                                          {"TAG", "2"}}));
}

TEST(ArgScope, StageArgumentsResolveInDockerOrder) {
  const auto globals =
      ArgScope::global({{"G", "global"}, {"H", "h"}}, StringMap{}, '\\')
          .value();
  const StringMap build_args{{"B", "from-cli"}, {"BUILDOS", "cli-os"}};
  const Platform host = host_platform();
  struct Case {
    ArgInstruction arg;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{"B", "default"}, "from-cli"},  // --build-arg wins
      {{"D", "default"}, "default"},   // then the default
      {{"D", "$V-x"}, "v-x"},          // expanded with the variables
      {{"G", {}}, "global"},           // then the global value
      {{"G", "own"}, "own"},
      {{"N", {}}, std::nullopt},  // declared without a value
      // Platform arguments: the host's, unless given or defaulted.
      {{"TARGETARCH", {}}, host.arch},
      {{"BUILDPLATFORM", {}}, host.text()},
      {{"TARGETVARIANT", {}}, host.variant},
      {{"TARGETOS", "mine"}, "mine"},
      {{"BUILDOS", {}}, "cli-os"},
      {{"TARGETNOTHING", {}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg.name + "=" + c.arg.default_value.value_or("(none)"));
    ArgScope scope;
    ASSERT_TRUE(
        scope.declare(c.arg, build_args, globals, StringMap{{"V", "v"}}, '\\')
            .has_value());
    const std::string* value = scope.values().find(c.arg.name);
    EXPECT_EQ(value ? std::optional<std::string>(*value) : std::nullopt,
              c.expected);
  }
  // H stays invisible until declared.
  ArgScope scope;
  EXPECT_FALSE(scope.values().contains("H"));
  const auto bad = scope.declare({"X", "${X"}, build_args, globals, {}, '\\');
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().is<VariableExpansion>());
}

TEST(Platform, MachineNamesInOciSpelling) {
  const struct {
    const char* machine;
    const char* platform;
  } cases[] = {{"x86_64", "linux/amd64"},
               {"aarch64", "linux/arm64"},
               {"armv7l", "linux/arm/v7"},
               {"i686", "linux/386"},
               {"s390x", "linux/s390x"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.machine);
    EXPECT_EQ(platform_of_machine(c.machine).text(), c.platform);
  }
}

TEST(Platform, ParsedFromOsArchAndAVariant) {
  EXPECT_EQ(parse_platform("linux/arm/v7")->text(), "linux/arm/v7");
  EXPECT_EQ(parse_platform("linux/amd64")->variant, "");
  for (const char* bad : {"linux", "linux/", "/amd64", "linux/amd64/v1/x",
                          "Linux/amd64", "linux/amd 64", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_platform(bad).has_value());
  }
  // A variant left out is the host's.
  const Platform host = host_platform();
  EXPECT_TRUE(host_builds(host.os + "/" + host.arch));
  EXPECT_FALSE(host_builds(host.os + "/" + host.arch + "/v0"));
}

TEST(UnconsumedBuildArgs, NamesWhatNoBuiltStageDeclares) {
  const auto file = dockerfile::Dockerfile::parse(
      "ARG GLOBAL\nFROM a\nARG FIRST\nFROM b\nARG SECOND\n");
  ASSERT_TRUE(file.has_value()) << file.error().display();
  const StringMap given{{"UNUSED", "1"},  {"GLOBAL", "1"},
                        {"FIRST", "1"},   {"SECOND", "1"},
                        {"HTTP_PROXY", "x"}, {"no_proxy", "y"}};
  // Proxy settings count as consumed; a stage not built declares nothing.
  EXPECT_EQ(unconsumed_build_args(*file, given, {true, true}),
            std::vector<std::string>{"UNUSED"});
  EXPECT_EQ(unconsumed_build_args(*file, given, {false, true}),
            (std::vector<std::string>{"UNUSED", "FIRST"}));
}

}  // namespace
}  // namespace orvane_builder::image_build
