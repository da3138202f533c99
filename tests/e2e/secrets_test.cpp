// Secret-looking build arguments, end to end with the real buildah: the
// step gets the value, also as another USER, yet no log line at the most
// verbose level, no step output, nothing in the image and no argument
// vector of any process during the build shows it.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e_support.hpp"
#include "support/temp_dir.hpp"

namespace orvane_e2e {
namespace {

namespace fs = std::filesystem;
using orvane_test::TempDir;

// A quote and a blank: the value must survive the shell that reads it.
constexpr const char* kValue = "hun'ter2 e2e-value";

// Every process's argument vector, as it is now, NULs turned into blanks.
std::vector<std::string> all_command_lines() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    std::string line = text.str();
    std::replace(line.begin(), line.end(), '\0', ' ');
    out.push_back(std::move(line));
  }
  return out;
}

TEST(Secrets, ASecretBuildArgumentReachesTheStepButNoLogImageOrArgv) {
  TempDir context;
  context.write("Dockerfile",
                "FROM localhost/busybox\n"
                "ARG API_TOKEN\n"
                "ARG VERSION=1\n"
                "RUN test ${#API_TOKEN} = 18 && sleep 1 && "
                "echo \"token is $API_TOKEN\" && echo $API_TOKEN >&2\n"
                "USER nobody\n"
                "RUN test ${#API_TOKEN} = 18\n"
                "LABEL version=$VERSION\n");
  const std::string tag = "localhost/e2e-secrets:1";
  const auto images = image_ids();

  // Sampled all through the build; the RUN step's sleep makes sure the
  // sampling sees the step's buildah.
  // The build's own command line holds the value: that is how it was
  // given (also while `env` still stands in front of it). Its children's
  // must not.
  const std::string ours = env("ORVANE_BUILD") + " build --no-tui ";
  std::atomic<bool> done = false;
  std::vector<std::string> leaks;
  bool saw_the_step = false;
  std::thread sampler([&] {
    while (!done) {
      for (const auto& line : all_command_lines()) {
        saw_the_step |= line.find("buildah run") != std::string::npos &&
                        line.find("sleep 1") != std::string::npos;
        if (line.find("hun'ter2") != std::string::npos &&
            line.find(ours) == std::string::npos) {
          leaks.push_back(line);
        }
      }
    }
  });
  const auto r = run_process(
      {"env", "NO_COLOR=1", "SPDLOG_LEVEL=trace", env("ORVANE_BUILD"), "build",
       "--no-tui", "--no-cache", "--build-arg",
       std::string("API_TOKEN=") + kValue, "-t", tag,
       context.path().string()});
  done = true;
  sampler.join();
  EXPECT_EQ(leaks, std::vector<std::string>{});
  EXPECT_TRUE(saw_the_step);

  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("token is ****"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find(kValue), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find(kValue), std::string::npos) << r.err;

  const auto inspected = inspect_image(tag);
  ASSERT_FALSE(inspected.is_null());
  EXPECT_EQ(inspected.dump().find("hun'ter2"), std::string::npos);
  const auto history = buildah({"inspect", "--format", "{{.History}}", tag});
  ASSERT_EQ(history.exit_code, 0) << history.err;
  EXPECT_NE(history.out.find("FROM localhost/busybox"), std::string::npos)
      << history.out;
  EXPECT_EQ(history.out.find("hun'ter2"), std::string::npos) << history.out;
  remove_images_since(images);
}

}  // namespace
}  // namespace orvane_e2e
