/*
 * Tests `ImageConfig::from_inspect_json`, which reads the environment, working directory, user,
 * shell and volumes from buildah's inspect output.
 */
#include "builder/image_build/image_config.hpp"

#include <gtest/gtest.h>

namespace orvane_builder::image_build {
namespace {

TEST(ImageConfig, ReadsBuildahInspectOutput) {
  const auto config = ImageConfig::from_inspect_json(R"({
    "FromImageID": "abc",
    "OCIv1": {"config": {"Env": ["PATH=/bin", "EMPTY=", "BARE", "EQ=a=b"],
                         "WorkingDir": "/srv", "User": "app",
                         "Volumes": {"/data": {}, "/link/logs": {}}}},
    "Docker": {"config": {"Shell": ["/bin/bash", "-c"], "Env": ["IGNORED=1"]}}
  })");
  ASSERT_TRUE(config.has_value()) << config.error().display();
  // Env entries split at the first '='. "BARE" has no '=' and gets an empty value, while "EQ=a=b"
  // keeps "a=b". Only OCIv1's Env is read, so IGNORED does not appear.
  EXPECT_EQ(config->env,
            (StringMap{
                {"PATH", "/bin"}, {"EMPTY", ""}, {"BARE", ""}, {"EQ", "a=b"}}));
  EXPECT_EQ(config->workdir, "/srv");
  EXPECT_EQ(config->user, "app");
  // The shell is taken from the Docker config.
  EXPECT_EQ(config->shell, (std::vector<std::string>{"/bin/bash", "-c"}));
  EXPECT_EQ(config->volumes,
            (std::vector<std::string>{"/data", "/link/logs"}));
}

TEST(ImageConfig, ToleratesMissingPartsAndRejectsGarbage) {
  // Values of the wrong type (a null Env, a numeric User, an array for Docker) are treated as
  // absent, not as errors.
  const auto bare = ImageConfig::from_inspect_json(
      R"({"OCIv1": {"config": {"Env": null, "User": 3}}, "Docker": []})");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->env.size(), 0u);
  EXPECT_EQ(bare->user, "");
  EXPECT_TRUE(ImageConfig::from_inspect_json("{}").has_value());
  // Empty, unparsable, non-object or truncated text is refused as InvalidInstruction.
  for (const char* text : {"", "not json", "[1, 2]", "{\"OCIv1\": "}) {
    SCOPED_TRACE(text);
    const auto result = ImageConfig::from_inspect_json(text);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is<InvalidInstruction>());
  }
}

}  // namespace
}  // namespace orvane_builder::image_build
