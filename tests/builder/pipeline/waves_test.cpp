/*
 * Checks compute_waves, which groups a pipeline's images into waves so that every image's
 * dependencies sit in earlier waves, keeping manifest order inside a wave. It also rejects unknown
 * dependencies and cycles with the exact error text given here. Pipelines are assembled directly
 * by manifest rather than parsed from text.
 */
#include "builder/pipeline/waves.hpp"

#include <gtest/gtest.h>

namespace orvane_builder::pipeline {
namespace {

// name -> depends_on, in manifest order.
KPipeline manifest(
    std::vector<std::pair<std::string, std::vector<std::string>>> images) {
  // Every image gets the same Dockerfile, so only names, order and depends_on differ between
  // cases.
  KPipeline pipeline;
  for (auto& [name, deps] : images) {
    PipelineImage image;
    image.file = "Dockerfile";
    image.depends_on = std::move(deps);
    pipeline.images.emplace_back(std::move(name), std::move(image));
  }
  return pipeline;
}

TEST(ComputeWaves, OrdersByDependencies) {
  struct Case {
    const char* name;
    KPipeline pipeline;
    std::vector<Wave> waves;
  };
  // In the diamond, tools and base form the first wave in manifest order even though app is listed
  // first, and worker's repeated base does not change its wave.
  const Case cases[] = {
      {"chain",
       manifest({{"a", {}}, {"b", {"a"}}, {"c", {"b"}}}),
       {{"a"}, {"b"}, {"c"}}},
      {"independent", manifest({{"b", {}}, {"a", {}}}), {{"b", "a"}}},
      {"diamond in manifest order",
       manifest({{"app", {"base"}},
                 {"tools", {}},
                 {"worker", {"base", "base"}},
                 {"base", {}}}),
       {{"tools", "base"}, {"app", "worker"}}},
      {"empty", manifest({}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto waves = compute_waves(c.pipeline);
    ASSERT_TRUE(waves.has_value()) << waves.error().display();
    EXPECT_EQ(*waves, c.waves);
  }
}

TEST(ComputeWaves, RejectsUnknownDependenciesAndCycles) {
  struct Case {
    const char* name;
    KPipeline pipeline;
    const char* display;
  };
  // Unknown names are reported before any cycle. A cycle error lists, in manifest order, every
  // image that can never be placed, including d, which only depends on the cycle, but not the
  // independent x.
  const Case cases[] = {
      {"unknown", manifest({{"app", {"base"}}}),
       "Invalid instruction 'pipeline': Image 'app' depends on unknown image "
       "'base'"},
      {"unknown before cycle", manifest({{"a", {"a"}}, {"b", {"zz"}}}),
       "Invalid instruction 'pipeline': Image 'b' depends on unknown image "
       "'zz'"},
      {"self", manifest({{"a", {"a"}}}),
       "Circular dependency detected in multi-stage build: [\"a\"]"},
      {"pair and an independent image",
       manifest({{"a", {"b"}}, {"b", {"a"}}, {"c", {}}}),
       "Circular dependency detected in multi-stage build: [\"a\", \"b\"]"},
      {"downstream of a cycle",
       manifest({{"x", {}}, {"d", {"a"}}, {"a", {"b"}}, {"b", {"a"}}}),
       "Circular dependency detected in multi-stage build: [\"d\", \"a\", "
       "\"b\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto waves = compute_waves(c.pipeline);
    ASSERT_FALSE(waves.has_value());
    EXPECT_EQ(waves.error().display(), c.display);
  }
}

}  // namespace
}  // namespace orvane_builder::pipeline
