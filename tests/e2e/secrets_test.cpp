// Secret-looking build arguments, end to end with the real buildah: the
// step gets the value, yet no log line at the most verbose level, no step
// output and nothing in the image shows it.

#include <gtest/gtest.h>

#include "e2e_support.hpp"
#include "support/temp_dir.hpp"

namespace orvane_e2e {
namespace {

using orvane_test::TempDir;

constexpr const char* kValue = "hunter2-e2e-value";

TEST(Secrets, ASecretBuildArgumentReachesTheStepButNoLogOrImage) {
  TempDir context;
  context.write("Dockerfile",
                "FROM localhost/busybox\n"
                "ARG API_TOKEN\n"
                "ARG VERSION=1\n"
                "RUN test ${#API_TOKEN} = 17 && "
                "echo \"token is $API_TOKEN\" && echo $API_TOKEN >&2\n"
                "LABEL version=$VERSION\n");
  const std::string tag = "localhost/e2e-secrets:1";
  const auto images = image_ids();
  const auto r = run_process(
      {"env", "NO_COLOR=1", "SPDLOG_LEVEL=trace", env("ORVANE_BUILD"), "build",
       "--no-tui", "--build-arg", std::string("API_TOKEN=") + kValue, "-t",
       tag, context.path().string()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("token is ****"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("API_TOKEN=****"), std::string::npos)
      << "the trace log shows the masked command\n"
      << r.err;
  EXPECT_EQ(r.out.find(kValue), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find(kValue), std::string::npos) << r.err;

  const auto inspected = inspect_image(tag);
  ASSERT_FALSE(inspected.is_null());
  EXPECT_EQ(inspected.dump().find(kValue), std::string::npos);
  const auto history = buildah({"inspect", "--format", "{{.History}}", tag});
  EXPECT_EQ(history.out.find(kValue), std::string::npos) << history.out;
  remove_images_since(images);
}

}  // namespace
}  // namespace orvane_e2e
