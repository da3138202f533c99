/*
 * Tests plan_stages, which takes a parsed Dockerfile, an optional target, the global ARG defaults
 * and a backslash character, and returns two per-stage flag vectors. The `needed` vector marks the
 * stages that must run for the target, and `needs_image` marks the stages whose result must be
 * committed. The cases cover each way a stage can reach an earlier one (FROM, COPY --from by name
 * or index, RUN --mount from) and the references that form no edge: outside images, later stages
 * and tagged names.
 */
#include "builder/image_build/stage_graph.hpp"

#include <gtest/gtest.h>

namespace orvane_builder::image_build {
namespace {

// Turns the boolean `needed` vector into the ascending list of stage indices that are set. For
// example, {false, true, true} gives {1, 2}.
std::vector<std::size_t> needed_of(const StageGraph& graph) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < graph.needed.size(); ++i) {
    if (graph.needed[i]) {
      out.push_back(i);
    }
  }
  return out;
}

TEST(StageGraph, TheTargetReachesItsStagesThroughEveryKindOfEdge) {
  const struct {
    const char* name;
    const char* dockerfile;
    std::optional<std::string> target;
    std::vector<std::size_t> needed;
    // In these cases a stage is committed when another stage uses it as a FROM base or as a mount
    // source. A stage read only by COPY --from is needed but not committed, as the COPY --from
    // case and the chain case show.
    std::vector<std::size_t> images;  // stages that must be committed
  } cases[] = {
      {"an unused stage is skipped",
       "FROM scratch AS unused\nFROM scratch AS app\nCOPY a /a\n",
       std::nullopt,
       {1},
       {}},
      {"FROM a stage, by its name in another case",
       "FROM busybox AS Base\nFROM base\nRUN true\n",
       std::nullopt,
       {0, 1},
       {0}},
      {"COPY --from by name and by index",
       "FROM scratch AS a\nFROM scratch AS b\nFROM scratch\n"
       "COPY --from=a /x /x\nCOPY --from=1 /y /y\n",
       std::nullopt,
       {0, 1, 2},
       {}},
      {"RUN --mount=from",
       "FROM scratch AS tools\nFROM scratch AS other\nFROM busybox\n"
       "RUN --mount=type=bind,from=tools,target=/t true\n",
       std::nullopt,
       {0, 2},
       {0}},
      {"a chain through a middle stage",
       "FROM busybox AS a\nFROM a AS b\nFROM scratch AS c\n"
       "FROM scratch\nCOPY --from=b /x /x\n",
       std::nullopt,
       {0, 1, 3},
       {0}},
      {"the target stops before later stages",
       "FROM scratch AS a\nFROM scratch AS b\nRUN false\nFROM scratch\n",
       "a",
       {0},
       {}},
      {"a target by index",
       "FROM scratch\nFROM scratch\nFROM scratch\n",
       "1",
       {1},
       {}},
      {"an outside image is no edge",
       "FROM scratch AS a\nFROM scratch\nCOPY --from=busybox:latest /x /x\n",
       std::nullopt,
       {1},
       {}},
      {"a later stage is no edge",
       "FROM scratch\nCOPY --from=later /x /x\nFROM scratch AS later\n",
       "0",
       {0},
       {}},
      {"a variable reads every earlier stage",
       "FROM scratch AS a\nFROM scratch AS b\nFROM scratch\nARG S=a\n"
       "COPY --from=$S /x /x\n",
       std::nullopt,
       {0, 1, 2},
       {}},
      {"a global ARG names the base stage",
       "ARG BASE=a\nFROM busybox AS a\nFROM scratch AS b\nFROM ${BASE}\n",
       std::nullopt,
       {0, 2},
       {0}},
      {"a tagged name is an image, not the stage",
       "FROM busybox AS a\nFROM a:1\n",
       std::nullopt,
       {1},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = dockerfile::Dockerfile::parse(c.dockerfile);
    ASSERT_TRUE(file) << file.error().display();
    // Only global ARGs that have a default go into globals. The global ARG case resolves ${BASE}
    // to stage a this way, while the in-stage ARG S is left for plan_stages to treat as unknown,
    // so every earlier stage becomes needed.
    StringMap globals;
    for (const auto& arg : file->global_args) {
      if (arg.default_value) {
        globals.set(arg.name, *arg.default_value);
      }
    }
    auto graph = plan_stages(*file, c.target, globals, '\\');
    ASSERT_TRUE(graph) << graph.error().display();
    EXPECT_EQ(needed_of(*graph), c.needed);
    std::vector<std::size_t> images;
    for (std::size_t i = 0; i < graph->needs_image.size(); ++i) {
      if (graph->needs_image[i]) {
        images.push_back(i);
      }
    }
    EXPECT_EQ(images, c.images);
  }
}

// A target that matches no stage name or index fails with StageNotFound. Empty globals are enough
// here because no stage reference uses a variable.
TEST(StageGraph, AnUnknownTargetIsStageNotFound) {
  auto file = dockerfile::Dockerfile::parse("FROM scratch AS a\n");
  ASSERT_TRUE(file);
  const auto graph = plan_stages(*file, "nope", {}, '\\');
  ASSERT_FALSE(graph);
  EXPECT_TRUE(graph.error().is<StageNotFound>());
}

}  // namespace
}  // namespace orvane_builder::image_build
