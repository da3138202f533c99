// Secret-looking build arguments, end to end with the real buildah: the
// step gets the value, also as another USER, yet no log line at the most
// verbose level, no step output, nothing in the image and no argument
// vector of any process during the build shows it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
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

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The command lines of every process now running that hold `text`.
std::vector<std::string> command_lines_with(const std::string& text) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::string line = read_all(entry.path() / "cmdline");
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (line.find(text) != std::string::npos) {
      out.push_back(entry.path().filename().string() + ": " + line);
    }
  }
  return out;
}

// Every place of `image` a value could hide: files and their names, the
// config, the history.
std::string traces_in_image(const std::string& image, const std::string& value) {
  std::string found;
  for (const auto& [path, entry] : snapshot_rootfs(image)) {
    if (path.find(value) != std::string::npos ||
        entry.content.find(value) != std::string::npos) {
      found += image + " file " + path + "\n";
    }
  }
  if (inspect_image(image).dump().find(value) != std::string::npos) {
    found += image + " config\n";
  }
  const auto history = buildah({"inspect", "--format", "{{.History}}", image});
  if (history.out.find(value) != std::string::npos) {
    found += image + " history\n";
  }
  return found;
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

// RUN --mount=type=secret: the step reads the value from a file that is
// there for that step only; while it runs no command line holds the value,
// and afterwards neither the image (files, config, history) nor the cache
// entries do.
TEST(Secrets, ASecretMountReachesItsStepAndLeavesNoTrace) {
  TempDir context;
  TempDir outside;
  const auto secret_file = outside.write("token", std::string(kValue) + "\n");
  context.write("Dockerfile",
                "FROM localhost/busybox\n"
                "RUN echo before > /before\n"
                "RUN --mount=type=secret,id=tok,required=true,mode=0440 "
                "--mount=type=bind,target=/ctx "
                "cmp /run/secrets/tok /ctx/expected && "
                "echo mode=$(stat -c %a /run/secrets/tok) && "
                "echo go > /ctx/started && cat /ctx/resume > /dev/null && "
                "echo read $(wc -c < /run/secrets/tok) bytes\n"
                "RUN test ! -s /run/secrets/tok && echo after > /after\n");
  // The context is bound into the step only; it never reaches the image.
  context.write("expected", std::string(kValue) + "\n");
  ASSERT_EQ(::mkfifo((context.path() / "started").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((context.path() / "resume").c_str(), 0600), 0);
  const std::string tag = "localhost/e2e-secret-mount:1";
  const auto images = image_ids();
  const auto entries = cache_entry_ids();

  RunningProcess run({"env", "NO_COLOR=1", "SPDLOG_LEVEL=trace",
                      env("ORVANE_BUILD"), "build", "--no-tui", "--secret",
                      "id=tok,src=" + secret_file.string(), "-t", tag,
                      context.path().string()});
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.wait_for_fifo(context.path() / "started"));
  const auto holding = command_lines_with(kValue);
  { std::ofstream(context.path() / "resume") << "go\n"; }
  const auto r = run.finish();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(holding.empty()) << holding.front();
  EXPECT_NE(r.err.find("mode=440"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("read 19 bytes"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find(kValue), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find(kValue), std::string::npos) << r.err;

  std::string traces = traces_in_image(tag, kValue);
  for (const auto& entry : cache_entry_ids()) {
    if (!entries.contains(entry)) {
      traces += traces_in_image(entry, kValue);
    }
  }
  EXPECT_EQ(traces, "");
  const auto leftovers = std::filesystem::directory_iterator(
      std::filesystem::temp_directory_path());
  for (const auto& entry : leftovers) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(
        "orvane-build-secrets-"))
        << entry.path();
  }
  remove_images_since(images);
}

// A required secret that was not given stops the build before its step,
// naming the id; the step before it ran.
TEST(Secrets, AMissingRequiredSecretFailsBeforeTheStep) {
  TempDir context;
  context.write("Dockerfile",
                "FROM localhost/busybox\n"
                "RUN echo first-$((1 + 1))\n"
                "RUN --mount=type=secret,id=deploy_key,required "
                "echo second-$((1 + 1))\n");
  const auto images = image_ids();
  const auto r = run_process({"env", "NO_COLOR=1", env("ORVANE_BUILD"),
                              "build", "--no-tui", "--no-cache",
                              context.path().string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("secret 'deploy_key' is required"), std::string::npos)
      << r.out << r.err;
  EXPECT_NE(r.err.find("first-2"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("second-2"), std::string::npos) << r.err;
  remove_images_since(images);
}

}  // namespace
}  // namespace orvane_e2e
