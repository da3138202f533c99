// Pushing for real: a registry on 127.0.0.1 started and stopped by each
// test, made known to buildah as plain HTTP through a registries.conf of the
// test's own (CONTAINERS_REGISTRIES_CONF), never through the program.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "e2e_support.hpp"
#include "local_registry.hpp"
#include "support/temp_dir.hpp"

namespace orvane_e2e {
namespace {

namespace fs = std::filesystem;
using orvane_test::TempDir;

// Whether `reference` (registry/name:tag) is in the registry.
bool in_registry(const std::string& reference) {
  const auto r = run_process(
      {"skopeo", "inspect", "--tls-verify=false", "docker://" + reference});
  return r.exit_code == 0;
}

class PushE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::access("/usr/bin/skopeo", X_OK), 0)
        << "skopeo is missing: scripts/install-deps.sh installs it";
    images_before_ = image_ids();
    registry_ = std::make_unique<LocalRegistry>();
    ASSERT_FALSE(registry_->address().empty());
    closed_ = closed_loopback_address();
    conf_ = std::make_unique<ScopedEnv>(
        "CONTAINERS_REGISTRIES_CONF",
        registry_->write_registries_conf({closed_}));
  }
  void TearDown() override {
    conf_.reset();
    registry_.reset();
    remove_images_since(images_before_);
  }

  std::string at_registry(const std::string& name) const {
    return registry_->address() + "/" + name;
  }

  std::unique_ptr<LocalRegistry> registry_;
  std::string closed_;
  std::unique_ptr<ScopedEnv> conf_;
  std::set<std::string> images_before_;
};

TEST_F(PushE2e, ABuildPushesEveryTag) {
  TempDir dir;
  dir.write("Dockerfile", "FROM localhost/busybox\nRUN echo pushed > /p\n");
  const std::vector<std::string> tags{at_registry("e2e/single:1"),
                                      at_registry("e2e/single:latest")};
  const auto built =
      run_process({env("ORVANE_BUILD"), "build", "--no-tui", "--push", "-t",
                   tags[0], "-t", tags[1], dir.path().string()});
  ASSERT_EQ(built.exit_code, 0) << built.out << built.err;
  for (const auto& tag : tags) {
    EXPECT_TRUE(in_registry(tag)) << tag;
  }
}

// A registry that cannot be reached fails the run: buildah retries, the
// registry is reported once, the image is named, every other tag is pushed
// and nothing is lost locally.
TEST_F(PushE2e, APipelinePushesEveryTagAndFailsNamingWhatItCouldNotPush) {
  TempDir dir;
  const std::vector<std::string> pushed{at_registry("e2e/a:1"),
                                        at_registry("e2e/b:1"),
                                        at_registry("e2e/b:latest")};
  const std::vector<std::string> lost{closed_ + "/e2e/lost:1",
                                      closed_ + "/e2e/lost:2"};
  dir.write("KPipeline.yaml",
            "vars:\n  V: \"1\"\n"
            "images:\n"
            "  a:\n    file: Dockerfile\n    tags: [\"" +
                registry_->address() +
                "/e2e/a:${V}\"]\n"
                "  b:\n    file: Dockerfile\n    tags: [\"" +
                pushed[1] + "\", \"" + lost[0] + "\", \"" + lost[1] + "\", \"" +
                pushed[2] +
                "\"]\n"
                "    depends_on: [a]\n");
  dir.write("Dockerfile", "FROM localhost/busybox\nLABEL e2e=push\n");

  ScopedEnv no_color("NO_COLOR", "1");
  const auto r =
      run_process({env("ORVANE_BUILD"), "pipeline", "--push"}, dir.path());
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("INFO Pushing 2 images"), std::string::npos) << r.err;
  const std::string down = "ERROR Registry " + closed_ + " cannot be reached";
  const auto report = r.err.find(down);
  ASSERT_NE(report, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(down, report + 1), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("connection refused", report), std::string::npos);
  EXPECT_NE(r.out.find("  Not pushed: 1\n    b: " + lost[0] + " " + lost[1] +
                       "\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("Pipeline failed: images not pushed: b\n"),
            std::string::npos)
      << r.err;
  for (const auto& tag : pushed) {
    EXPECT_NE(r.err.find("] Pushed: " + tag), std::string::npos) << tag;
    EXPECT_TRUE(in_registry(tag)) << tag;
  }
  for (const auto& tag : lost) {
    EXPECT_TRUE(inspect_image(tag).is_object()) << tag << " lost locally";
  }
}

// The registry is up when the pipeline starts and goes away between the
// build and the push (a wrapper holds `buildah push` back until the test
// has stopped it), then comes back: the run retries, fails naming the image
// and keeps it locally, and the rerun builds nothing and pushes it.
TEST_F(PushE2e, ARegistryThatGoesAwayMidRunAndComesBackTakesTheRerunsPush) {
  TempDir dir;
  const std::string tag = at_registry("e2e/back:1");
  dir.write("KPipeline.yaml", "images:\n  back:\n    file: Dockerfile\n"
                              "    tags: [\"" + tag + "\"]\n");
  dir.write("Dockerfile", "FROM localhost/busybox\nRUN echo back > /b\n");
  const fs::path held = dir.path() / "push-held";
  const fs::path stopped = dir.path() / "registry-stopped";
  const BuildahWrapper wrapper(
      "for arg; do\n"
      "  if [ \"$arg\" = push ] && [ ! -e '" + held.string() + "' ]; then\n"
      "    : > '" + held.string() + "'\n"
      "    while [ ! -e '" + stopped.string() + "' ]; do sleep 0.1; done\n"
      "  fi\n"
      "done");

  RunningProcess run({"env", "NO_COLOR=1", wrapper.home_env(),
                      env("ORVANE_BUILD"), "pipeline", "--push"},
                     dir.path());
  ASSERT_TRUE(run.started());
  if (!run.wait_until([&] { return fs::exists(held); })) {
    const auto early = run.finish();
    FAIL() << "the push never started:\n" << early.out << early.err;
  }
  registry_->stop();
  { std::ofstream{stopped}; }
  const auto down = run.finish();
  EXPECT_EQ(down.exit_code, 1) << down.out << down.err;
  // Up at the start, so no early report; the push's own failure names it.
  EXPECT_NE(down.err.find("ERROR Registry " + registry_->address() +
                          " cannot be reached"),
            std::string::npos)
      << down.err;
  EXPECT_NE(down.out.find("    back: " + tag + "\n"), std::string::npos)
      << down.out;
  EXPECT_TRUE(inspect_image(tag).is_object()) << "lost locally";

  registry_->restart();
  ScopedEnv no_color("NO_COLOR", "1");
  const auto back =
      run_process({env("ORVANE_BUILD"), "pipeline", "--push"}, dir.path());
  EXPECT_EQ(back.exit_code, 0) << back.out << back.err;
  EXPECT_NE(back.err.find("Final image taken from the cache"),
            std::string::npos)
      << "the step ran again:\n"
      << back.err;
  EXPECT_TRUE(in_registry(tag));
}

// --pull=always takes what the registry has now under a tag that is also in
// local storage; the default takes the local one; never refuses to pull.
TEST_F(PushE2e, PullAlwaysPicksUpANewPushOfTheSameTag) {
  const std::string base = at_registry("e2e/moving:1");
  const auto push_version = [&](const std::string& version) {
    TempDir dir;
    dir.write("Dockerfile",
              "FROM localhost/busybox\nRUN echo " + version + " > /v\n");
    const std::string local = "localhost/e2e-moving:" + version;
    const auto built = run_process({env("ORVANE_BUILD"), "build", "--no-tui",
                                    "-t", local, dir.path().string()});
    ASSERT_EQ(built.exit_code, 0) << built.out << built.err;
    const auto pushed = buildah({"push", local, "docker://" + base});
    ASSERT_EQ(pushed.exit_code, 0) << pushed.err;
  };
  TempDir consumer;
  consumer.write("Dockerfile", "FROM " + base + "\nRUN echo seen-$(cat /v)\n");
  const auto build = [&](const std::string& pull) {
    return run_process({"env", "NO_COLOR=1", env("ORVANE_BUILD"), "build",
                        "--no-tui", "--no-cache", pull,
                        consumer.path().string()});
  };
  const auto never = build("--pull=never");
  EXPECT_EQ(never.exit_code, 1);
  EXPECT_NE(never.err.find("is not in local storage and --pull=never"),
            std::string::npos)
      << never.err;

  push_version("one");
  auto r = build("--pull");
  EXPECT_NE(r.err.find("seen-one"), std::string::npos) << r.out << r.err;
  push_version("two");
  r = build("--pull=missing");
  EXPECT_NE(r.err.find("seen-one"), std::string::npos) << r.out << r.err;
  r = build("--pull=always");
  EXPECT_NE(r.err.find("seen-two"), std::string::npos) << r.out << r.err;
}

// buildah from runs a pulled image's ONBUILD triggers itself, without a
// shell and copying from its own directory (so the COPY fails, leaving its
// container); the build pulls the image first and runs them as its own
// steps.
TEST_F(PushE2e, APulledBaseWithTriggersRunsThemAsTheStagesSteps) {
  const std::string base = at_registry("e2e/triggers:1");
  {
    TempDir dir;
    dir.write("Dockerfile",
              "FROM localhost/busybox\n"
              "ONBUILD RUN echo a > /f && echo b >> /f\n"
              "ONBUILD ENV TRIG=set\n"
              "ONBUILD COPY hello.txt /hello.txt\n");
    const auto built =
        buildah({"bud", "--layers=false", "--format", "docker", "-t",
                 "localhost/e2e-triggers", dir.path().string()});
    ASSERT_EQ(built.exit_code, 0) << built.err;
    const auto pushed = buildah({"push", "--format", "v2s2",
                                 "localhost/e2e-triggers", "docker://" + base});
    ASSERT_EQ(pushed.exit_code, 0) << pushed.err;
    buildah({"rmi", "localhost/e2e-triggers"});
  }
  TempDir consumer;
  consumer.write("Dockerfile",
                 "FROM " + base + "\nRUN cat /f; echo $TRIG; cat /hello.txt\n");
  consumer.write("hello.txt", "hello\n");
  const auto containers = container_ids();
  const auto built = run_process({"env", "NO_COLOR=1", env("ORVANE_BUILD"),
                                  "build", "--no-tui", "--no-cache",
                                  consumer.path().string()});
  ASSERT_EQ(built.exit_code, 0) << built.out << built.err;
  EXPECT_NE(built.err.find("STEP 1/4: RUN echo a > /f && echo b >> /f"),
            std::string::npos)
      << built.err;
  EXPECT_NE(built.err.find("a\n     b\n     set\n     hello"),
            std::string::npos)
      << built.err;
  EXPECT_EQ(container_ids(), containers);
}

// ADD of a URL (the registry's /v2/ answers a small JSON body): the history
// names the fetched content as bud does, by its digest alone.
TEST_F(PushE2e, AnAddOfAUrlHasBudsHistoryText) {
  TempDir dir;
  dir.write("Dockerfile", "FROM localhost/busybox\nADD http://" +
                              registry_->address() + "/v2/ /v2.json\n");
  const auto ours = run_process({env("ORVANE_BUILD"), "build", "--no-tui",
                                 "-t", "localhost/e2e-addurl-ours",
                                 dir.path().string()});
  ASSERT_EQ(ours.exit_code, 0) << ours.out << ours.err;
  const auto bud = buildah({"bud", "--layers=false", "-t",
                            "localhost/e2e-addurl-bud", dir.path().string()});
  ASSERT_EQ(bud.exit_code, 0) << bud.err;
  const auto created_by = [](const std::string& image) {
    std::vector<std::string> out;
    const auto inspected = inspect_image(image);
    for (const auto& entry : inspected["OCIv1"]["history"]) {
      out.push_back(entry.value("created_by", ""));
    }
    return out;
  };
  const auto texts = created_by("localhost/e2e-addurl-ours");
  EXPECT_EQ(texts, created_by("localhost/e2e-addurl-bud"));
  ASSERT_FALSE(texts.empty());
  EXPECT_TRUE(texts.back().starts_with("/bin/sh -c #(nop) ADD ") &&
              texts.back().find(':') == std::string::npos)
      << texts.back();
  buildah({"rmi", "localhost/e2e-addurl-ours", "localhost/e2e-addurl-bud"});
}

// A registry that wants a password: --creds reaches the push, yet never a
// buildah command line nor any output; without it the push fails.
TEST(RegistryAccessE2e, PushingWithCredsToARegistryWithBasicAuth) {
  if (::access("/usr/bin/htpasswd", X_OK) != 0) {
    GTEST_SKIP() << "htpasswd missing (apache2-utils)";
  }
  const auto images = image_ids();
  const std::string password = "pa55-e2e-word";
  LocalRegistry registry("orvane", password);
  ASSERT_FALSE(registry.address().empty());
  const ScopedEnv conf("CONTAINERS_REGISTRIES_CONF",
                       registry.write_registries_conf());
  TempDir dir;
  dir.write("Dockerfile", "FROM localhost/busybox\nRUN echo auth > /a\n");
  const std::string tag = registry.address() + "/e2e/auth:1";
  const auto denied = run_process({env("ORVANE_BUILD"), "build", "--no-tui",
                                   "--push", "-t", tag, dir.path().string()});
  EXPECT_EQ(denied.exit_code, 1) << denied.out;

  const auto pushed = run_process(
      {"env", "NO_COLOR=1", "SPDLOG_LEVEL=trace", env("ORVANE_BUILD"), "build",
       "--no-tui", "--push", "--creds", "orvane:" + password, "-t", tag,
       dir.path().string()});
  EXPECT_EQ(pushed.exit_code, 0) << pushed.out << pushed.err;
  EXPECT_EQ(pushed.out.find(password), std::string::npos) << pushed.out;
  EXPECT_EQ(pushed.err.find(password), std::string::npos) << pushed.err;
  EXPECT_NE(pushed.err.find("buildah push --authfile="), std::string::npos)
      << pushed.err;
  const auto listed = run_process({"skopeo", "inspect", "--tls-verify=false",
                                   "--creds", "orvane:" + password,
                                   "docker://" + tag});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  remove_images_since(images);
}

}  // namespace
}  // namespace orvane_e2e
