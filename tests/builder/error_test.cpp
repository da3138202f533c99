#include "builder/error.hpp"

#include <gtest/gtest.h>

#include <type_traits>

namespace orvane_builder {
namespace {

// Only the members convert to a BuildError. Were any type accepted, clang
// would recurse checking the constructors of Result<T> and fail to compile.
static_assert(std::is_convertible_v<StageNotFound, BuildError>);
static_assert(!std::is_constructible_v<BuildError, int>);
static_assert(!std::is_constructible_v<BuildError, Result<int>>);

TEST(BuildError, DisplayTexts) {
  struct Case {
    BuildError error;
    std::string expected;
  };
  const Case cases[] = {
      {DockerfileParse{"unexpected token", 3},
       "Dockerfile:3: unexpected token"},
      {ContextRead{"/src", OsError::not_found("Build context directory not found")},
       "Failed to read build context at '/src': Build context directory not found"},
      {PathEscape{"../x"}, "Path escape attempt: '../x' escapes build context"},
      {FileIgnored{"a"}, "File 'a' is ignored by .dockerignore"},
      {StageNotFound{"prod"}, "Stage 'prod' not found in Dockerfile"},
      {RunFailed{"RUN make", 2}, "RUN make: exit code 2"},
      {RunFailed{"RUN make", 2, {"cc: error", "make: *** [all] Error 1"}},
       "RUN make: exit code 2; its last lines of output:\n  cc: error\n"
       "  make: *** [all] Error 1"},
      {LayerCreate{"m"}, "Failed to create layer: m"},
      {CacheError{"m"}, "Cache error: m"},
      {RegistryError{"m"}, "Registry error: m"},
      {IoError{OsError{2, "No such file or directory"}},
       "IO error: No such file or directory"},
      {VariableExpansion{"x"}, "Variable expansion failed: x"},
      {InvalidInstruction{"COPY", "why"}, "Invalid instruction 'COPY': why"},
      {BuildahExecution{"buildah rm c", 1, ""},
       "Buildah execution failed: buildah rm c (exit code 1): "},
      {ContextTooLarge{10, 5}, "Build context too large: 10 bytes (max: 5 bytes)"},
      {BaseImageNotFound{"x"}, "Base image not found: x"},
      {CircularDependency{{"a", "b"}},
       "Circular dependency detected in multi-stage build: [\"a\", \"b\"]"},
      {BuildahNotFound{"m"}, "Buildah not found: m"},
      {KImagefileParse{"m"}, "KImagefile parse error: m"},
      {KImagefileValidation{"m"}, "KImagefile validation error: m"},
      {PipelineError{"m"}, "Pipeline error: m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.error.display(), c.expected);
  }
}

// The place goes before the text once: a reader error keeps its own line and
// takes the file's name; an interruption is no instruction's fault.
TEST(BuildError, PlaceNamesFileAndLineOnce) {
  struct Case {
    BuildError error;
    std::string expected;
  };
  const Case cases[] = {
      {BuildError(DockerfileParse{"unknown instruction: USR", 3})
           .at("Containerfile", 9),
       "Containerfile:3: unknown instruction: USR"},
      {BuildError(InvalidInstruction{"EXPOSE", "Invalid port number: x", 2})
           .at("ci/Dockerfile.dev", 0),
       "ci/Dockerfile.dev:2: Invalid instruction 'EXPOSE': Invalid port "
       "number: x"},
      {BuildError(RunFailed{"RUN false", 1}).at("Dockerfile", 7).at("x", 8),
       "Dockerfile:7: RUN false: exit code 1"},
      {BuildError(BuildahExecution{"buildah copy c a /", 125, "gone"})
           .at("Dockerfile", 0),
       "Buildah execution failed: buildah copy c a / (exit code 125): gone"},
      {BuildError(Interrupted{2}).at("Dockerfile", 4), "Interrupted by signal 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.error.display(), c.expected);
  }
  // Another value keeps the place.
  const BuildError placed =
      BuildError(RunFailed{"RUN false", 1, {"out"}}).at("Dockerfile", 5);
  EXPECT_EQ(placed.with_value(RunFailed{"RUN false", 1}).display(),
            "Dockerfile:5: RUN false: exit code 1");
  EXPECT_EQ(placed.place(), (SourcePlace{"Dockerfile", 5}));
}

TEST(BuildError, OnlyContextReadAndIoErrorHaveACause) {
  EXPECT_EQ(BuildError(ContextRead{"/x", OsError{2, "gone"}}).cause()->message, "gone");
  EXPECT_EQ(BuildError(IoError{OsError{5, "io"}}).cause()->message, "io");
  EXPECT_FALSE(BuildError(StageNotFound{"a"}).cause().has_value());
}

TEST(BuildError, DebugForm) {
  EXPECT_EQ(BuildError(StageNotFound{"a\"b"}).debug(),
            "StageNotFound { name: \"a\\\"b\" }");
  EXPECT_EQ(BuildError(VariableExpansion{"x"}).debug(), "VariableExpansion(\"x\")");
}

}  // namespace
}  // namespace orvane_builder
