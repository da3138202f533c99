/*
 * Tests how load_source picks the build input, reading which rule won from the DEBUG messages it
 * logs, and what error it gives when the context has nothing to read. Each call gets its own
 * FakeRunner and a fresh log capture, so the rules are checked one call at a time.
 */
#include "builder/image_build/source.hpp"

#include <gtest/gtest.h>

#include "builder/log.hpp"
#include "support/captured_log.hpp"
#include "support/fake_runner.hpp"
#include "support/temp_dir.hpp"

namespace orvane_builder::image_build {
namespace {

// The DEBUG lines of load_source tell which rule decided.
std::vector<std::string> chosen(const BuildSettings& settings) {
  // A new capture for each call keeps messages from earlier calls out of the result. The returned
  // source is discarded because only the logged rule is compared.
  const orvane_test::CapturedLog log;
  (void)load_source(settings, std::make_shared<orvane_test::FakeRunner>());
  return log.messages(log::kBuilder, log::Level::debug);
}

// The settings grow step by step, and each step adds an input that outranks the ones before it: a
// Containerfile, then a Dockerfile, then a KImagefile in the context, then an explicit Dockerfile,
// an explicit KImagefile and a runtime template. Each expectation holds exactly one DEBUG line,
// the winning rule.
TEST(LoadSource, ChoosesTheFirstRuleThatApplies) {
  orvane_test::TempDir dir;
  BuildSettings settings;
  settings.context = dir.path();
  // Without a Dockerfile the context's Containerfile is used.
  const auto containerfile = dir.write("Containerfile", "FROM scratch\n");
  EXPECT_EQ(chosen(settings),
            (std::vector<std::string>{"Reading Dockerfile: " +
                                      containerfile.string()}));

  // Dockerfile.prod is never picked up on its own. It only matters once settings.dockerfile names
  // it below.
  const auto dockerfile = dir.write("Dockerfile", "FROM scratch\n");
  const auto other = dir.write("Dockerfile.prod", "FROM scratch\n");
  EXPECT_EQ(chosen(settings), (std::vector<std::string>{"Reading Dockerfile: " +
                                                        dockerfile.string()}));

  // A KImagefile in the context beats the context's Dockerfile, never an
  // explicit one.
  const auto in_context = dir.write("KImagefile", "version: 1\n");
  EXPECT_EQ(chosen(settings),
            (std::vector<std::string>{"Found KImagefile in context: " +
                                      in_context.string()}));
  settings.dockerfile = other;
  EXPECT_EQ(chosen(settings), (std::vector<std::string>{"Reading Dockerfile: " +
                                                        other.string()}));

  settings.kimagefile = "app.yaml";
  EXPECT_EQ(chosen(settings),
            (std::vector<std::string>{"Reading KImagefile: app.yaml"}));

  // The runtime template wins even though the explicit KImagefile and Dockerfile are still set.
  settings.runtime = templates::Runtime::node20;
  EXPECT_EQ(chosen(settings),
            (std::vector<std::string>{"Using runtime template: node20"}));
}

// An empty context reports the default Dockerfile path, not the Containerfile, together with the
// system's text for a missing file.
TEST(LoadSource, AMissingDockerfileIsAContextReadError) {
  orvane_test::TempDir dir;
  BuildSettings settings;
  settings.context = dir.path();
  const auto result =
      load_source(settings, std::make_shared<orvane_test::FakeRunner>());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "Failed to read build context at '" +
                                          (dir.path() / "Dockerfile").string() +
                                          "': No such file or directory");
}

}  // namespace
}  // namespace orvane_builder::image_build
