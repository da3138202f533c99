/*
 * Tests ImageBuilder's creation, its setters and an early build failure, with a FakeRunner
 * standing in for buildah. Creation checks that the context path exists before it calls the runner
 * factory, and logs inside a span named after the context. The chained setters gather into
 * `settings()`. A build that fails on reading its context still closes the event channel it was
 * given.
 */
#include "builder/image_build/image_builder.hpp"

#include <gtest/gtest.h>

#include "builder/image_build/channel.hpp"
#include "builder/log.hpp"
#include "support/captured_log.hpp"
#include "support/fake_runner.hpp"
#include "support/temp_dir.hpp"

namespace orvane_builder::image_build {
namespace {

using orvane_test::FakeRunner;

TEST(ImageBuilder, ChecksTheContextBeforeLookingForBuildah) {
  // Counts factory calls, to show whether creation ever reached the buildah lookup.
  int lookups = 0;
  const RunnerFactory factory =
      [&]() -> Result<std::shared_ptr<buildah::CommandRunner>> {
    ++lookups;
    return std::make_shared<FakeRunner>();
  };
  const auto missing = ImageBuilder::create("/nonexistent/ctx", factory);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(),
            "Failed to read build context at '/nonexistent/ctx': Build context "
            "directory not found");
  // A missing context fails before the factory runs.
  EXPECT_EQ(lookups, 0);

  const auto with_executor = ImageBuilder::with_executor(
      "/nonexistent/ctx", std::make_shared<FakeRunner>());
  ASSERT_FALSE(with_executor.has_value());
  // `with_executor` skips the factory but runs the same context check, with an identical message.
  EXPECT_EQ(with_executor.error().display(), missing.error().display());

  // Existence is all that is checked: a regular file will do.
  orvane_test::TempDir dir;
  const auto file = dir.write("not-a-dir", "");
  EXPECT_TRUE(ImageBuilder::create(file, factory).has_value());
  EXPECT_EQ(lookups, 1);

  const auto not_found = ImageBuilder::create(
      dir.path(), []() -> Result<std::shared_ptr<buildah::CommandRunner>> {
        // The factory's failure is passed through, with "Buildah not found: " put before its
        // message.
        return fail(BuildahNotFound{"Buildah not found. Install it"});
      });
  ASSERT_FALSE(not_found.has_value());
  EXPECT_EQ(not_found.error().display(),
            "Buildah not found: Buildah not found. Install it");
}

TEST(ImageBuilder, CreationLogsInsideTheNewSpan) {
  orvane_test::TempDir dir;
  // The capture lives in an optional so it can be ended before the assertions run.
  std::optional<orvane_test::CapturedLog> log(std::in_place);
  const auto runner = std::make_shared<FakeRunner>();
  ASSERT_TRUE(ImageBuilder::create(
                  dir.path(),
                  [&]() -> Result<std::shared_ptr<buildah::CommandRunner>> {
                    return runner;
                  })
                  .has_value());
  ASSERT_TRUE(ImageBuilder::with_executor(dir.path(), runner).has_value());
  const auto lines = log->messages(log::kBuilder);
  log.reset();
  const std::string context = dir.path().string();
  // Two builders are made, yet exactly one line is expected, prefixed with the span name and its
  // context field.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "new{context=" + context +
                       "}: Created ImageBuilder for context: " + context}));
  // Creation alone never invokes buildah.
  EXPECT_TRUE(runner->calls().empty());
}

TEST(ImageBuilder, SettersChainAndAccumulate) {
  orvane_test::TempDir dir;
  // Tags append in call order. Build args merge, with a later value replacing an earlier one (Y
  // goes from 1 to 2). Every other setter stores its last value.
  auto builder =
      ImageBuilder::with_executor(dir.path(), std::make_shared<FakeRunner>())
          .value()
          .tag("a")
          .build_args({{"X", "1"}, {"Y", "1"}})
          .tag("b")
          .build_args({{"Y", "2"}, {"Z", "3"}})
          .target("prod")
          .format("docker")
          .dockerfile("Dockerfile.prod")
          .kimagefile("app.yaml")
          .runtime(templates::Runtime::go)
          .no_cache()
          .push();
  const auto& s = builder.settings();
  EXPECT_EQ(s.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.build_args, (StringMap{{"X", "1"}, {"Y", "2"}, {"Z", "3"}}));
  EXPECT_EQ(s.target, "prod");
  EXPECT_EQ(s.format, "docker");
  EXPECT_EQ(s.dockerfile, "Dockerfile.prod");
  EXPECT_EQ(s.kimagefile, "app.yaml");
  EXPECT_EQ(s.runtime, templates::Runtime::go);
  EXPECT_TRUE(s.no_cache);
  EXPECT_TRUE(s.push);
  EXPECT_EQ(s.context, dir.path());
}

TEST(ImageBuilder, BuildingClosesTheEventChannel) {
  orvane_test::TempDir dir;  // no Dockerfile in it
  auto [tx, rx] = channel<BuildEvent>();
  const auto runner = std::make_shared<FakeRunner>();
  // The directory has no Dockerfile, so the build fails before any buildah call.
  const auto result = ImageBuilder::with_executor(dir.path(), runner)
                          .value()
                          .with_events(std::move(tx))
                          .build();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is<ContextRead>());
  // `recv` returns nothing once the sender side is closed and the queue is empty.
  EXPECT_FALSE(rx.recv().has_value());  // closed, nothing sent
  EXPECT_TRUE(runner->calls().empty());
}

}  // namespace
}  // namespace orvane_builder::image_build
