// The KImagefiles and the manifest under examples/ stay valid.

#include <gtest/gtest.h>

#include <filesystem>

#include "builder/file_io.hpp"
#include "builder/kimage/converter.hpp"
#include "builder/kimage/validate.hpp"
#include "builder/pipeline/waves.hpp"

namespace orvane_builder {
namespace {

// ORVANE_SOURCE_DIR is supplied at build time, so the tests read the examples straight from the
// source tree.
const std::filesystem::path kExamples =
    std::filesystem::path(ORVANE_SOURCE_DIR) / "examples";

std::string read(const std::filesystem::path& relative) {
  // A file that cannot be read records a failure and yields empty text, so the test continues to
  // its own checks.
  auto text = read_text_file(kExamples / relative);
  EXPECT_TRUE(text.has_value()) << relative;
  return text.value_or("");
}

TEST(Examples, KImagefilesConvert) {
  for (const char* file :
       {"hello-yaml/KImagefile", "webapp/KImagefile", "pipeline/tools/KImagefile"}) {
    SCOPED_TRACE(file);
    const auto image = kimage::parse_kimagefile(read(file));
    ASSERT_TRUE(image.has_value()) << image.error().display();
    const auto dockerfile = kimage::kimage_to_dockerfile(*image);
    ASSERT_TRUE(dockerfile.has_value()) << dockerfile.error().display();
    EXPECT_FALSE(dockerfile->stages.empty());
  }
  const auto nested = kimage::parse_kimagefile(read("nested/KImagefile"));
  ASSERT_TRUE(nested.has_value()) << nested.error().display();
  // nested still has an unresolved build directive, so it is only parsed. Converting it would hit
  // the unresolved-build error.
  EXPECT_TRUE(nested->stages->front().second.build.has_value());
}

TEST(Examples, PipelineWaves) {
  const auto pipeline =
      pipeline::parse_pipeline(read("pipeline/KPipeline.yaml"));
  ASSERT_TRUE(pipeline.has_value()) << pipeline.error().display();
  const auto waves = pipeline::compute_waves(*pipeline);
  ASSERT_TRUE(waves.has_value()) << waves.error().display();
  // compute_waves is expected to return exactly two waves in this order: base and tools first,
  // then app and worker.
  EXPECT_EQ(*waves, (std::vector<pipeline::Wave>{{"base", "tools"},
                                                 {"app", "worker"}}));
}

}  // namespace
}  // namespace orvane_builder
