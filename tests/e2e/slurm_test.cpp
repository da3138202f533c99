// A pipeline run as jobs of a real Slurm cluster: munged, slurmctld and
// slurmd started by the test on 127.0.0.1 (slurm_cluster.sh), the loopback
// registry through which the jobs hand images on, and the real buildah in a
// storage of each job's own. When the daemons cannot start here, the tests
// are skipped with the reason, never passed.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <thread>

#include "e2e_support.hpp"
#include "local_registry.hpp"
#include "support/temp_dir.hpp"

namespace orvane_e2e {
namespace {

namespace fs = std::filesystem;
using orvane_test::TempDir;

constexpr const char* kClusterScript = ORVANE_E2E_DIR "/slurm_cluster.sh";

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class SlurmE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    state_ = new TempDir();
    const auto cluster = state_->path() / "cluster";
    const auto started =
        run_process({kClusterScript, "start", cluster.string()});
    if (started.exit_code != 0) {
      skip_reason_ = new std::string(
          "the Slurm daemons cannot start here (exit " +
          std::to_string(started.exit_code) + "): " + started.err);
      return;
    }
    slurm_conf_ = new ScopedEnv("SLURM_CONF", (cluster / "slurm.conf").string());
    registry_ = new LocalRegistry();
    registries_conf_ = new ScopedEnv("CONTAINERS_REGISTRIES_CONF",
                                     registry_->write_registries_conf());
    // The jobs' storages start empty: the base image comes from the
    // registry too.
    const auto pushed = buildah({"push", "--quiet", "localhost/busybox",
                                 "docker://" + at_registry("e2e/busybox:1")});
    if (pushed.exit_code != 0) {
      skip_reason_ = new std::string("the base image could not be pushed: " +
                                     pushed.err);
    }
  }

  static void TearDownTestSuite() {
    delete registries_conf_;
    delete registry_;
    delete slurm_conf_;
    if (state_ != nullptr) {
      run_process({kClusterScript, "stop", (state_->path() / "cluster").string()});
    }
    delete state_;
    delete skip_reason_;
  }

  void SetUp() override {
    if (skip_reason_ != nullptr) {
      GTEST_SKIP() << *skip_reason_;
    }
    ASSERT_FALSE(registry_->address().empty());
  }

  static std::string at_registry(const std::string& name) {
    return registry_->address() + "/" + name;
  }

  // Four images in two waves; base fails when `failing`, sleeps when
  // `sleeping`.
  static void write_pipeline(const TempDir& dir, const std::string& base_run) {
    dir.write("KPipeline.yaml",
              "registry: " + registry_->address() +
                  "\n"
                  "scheduler:\n  type: slurm\n  sbatch_args: [--time=10]\n"
                  "defaults:\n  build_args: {API_TOKEN: s3cr3t-value}\n"
                  "images:\n"
                  "  base:\n    file: base/Dockerfile\n    context: base\n"
                  "    tags: [localhost/e2e-slurm/base:1]\n"
                  "  tools:\n    file: tools/Dockerfile\n    context: tools\n"
                  "    tags: [localhost/e2e-slurm/tools:1]\n"
                  "  app:\n    file: app/Dockerfile\n    context: app\n"
                  "    tags: [localhost/e2e-slurm/app:1]\n"
                  "    depends_on: [base]\n"
                  "  worker:\n    file: worker/Dockerfile\n"
                  "    context: worker\n"
                  "    tags: [localhost/e2e-slurm/worker:1]\n"
                  "    depends_on: [base, tools]\n");
    const std::string from = "FROM " + at_registry("e2e/busybox:1") + "\n";
    dir.write("base/Dockerfile", from + "ARG API_TOKEN\n" + base_run + "\n");
    dir.write("tools/Dockerfile", from + "RUN echo tools > /tools\n");
    dir.write("app/Dockerfile",
              "FROM localhost/e2e-slurm/base:1\nRUN cat /base > /app\n");
    dir.write("worker/Dockerfile",
              "FROM localhost/e2e-slurm/base:1\n"
              "COPY --from=localhost/e2e-slurm/tools:1 /tools /tools\n");
  }

  static std::vector<std::string> pipeline_command() {
    return {env("ORVANE_BUILD"), "pipeline", "--no-fail-fast"};
  }

  static std::string queue() {
    return run_process({"squeue", "--noheader", "--format=%i %j %T"}).out;
  }

  static TempDir* state_;
  static std::string* skip_reason_;
  static ScopedEnv* slurm_conf_;
  static LocalRegistry* registry_;
  static ScopedEnv* registries_conf_;
};

TempDir* SlurmE2e::state_ = nullptr;
std::string* SlurmE2e::skip_reason_ = nullptr;
ScopedEnv* SlurmE2e::slurm_conf_ = nullptr;
LocalRegistry* SlurmE2e::registry_ = nullptr;
ScopedEnv* SlurmE2e::registries_conf_ = nullptr;

TEST_F(SlurmE2e, FourImagesInTwoWavesHandOffThroughTheRegistry) {
  TempDir dir;
  write_pipeline(dir, "RUN echo base > /base");
  TempDir job_tmp;  // where the jobs make their storages
  ScopedEnv tmpdir("TMPDIR", job_tmp.path().string());
  ScopedEnv no_color("NO_COLOR", "1");
  const auto images_before = image_ids();

  const std::string cache = at_registry("e2e-slurm/cache");
  std::vector<std::string> argv = pipeline_command();
  argv.insert(argv.end(), {"--cache-to", cache});
  const auto r = run_process(argv, dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Log lines, and the jobs' logs relayed, are on standard error.
  const std::string log = r.err;
  EXPECT_TRUE(contains(log, "INFO Submitting 4 images in 2 waves as Slurm "
                            "jobs"))
      << log;
  for (const char* image : {"base", "tools", "app", "worker"}) {
    SCOPED_TRACE(image);
    const std::string prefix = std::string("[") + image + "] ";
    EXPECT_TRUE(contains(log, "INFO " + prefix + "Submitted as Slurm job "));
    // The job's own log, streamed with the image's name.
    EXPECT_TRUE(contains(r.err, "\n" + prefix)) << r.err;
    EXPECT_TRUE(contains(log, "INFO " + prefix + "Build succeeded: "));
  }
  EXPECT_TRUE(contains(r.out + r.err, "[app] Pulling " +
                                          at_registry("e2e-slurm/base:1")));
  EXPECT_TRUE(contains(r.out, "\n  Succeeded: 4\n")) << r.out;
  // The secret build argument went to the jobs through a private file:
  // never printed.
  EXPECT_FALSE(contains(r.out + r.err, "s3cr3t-value"));

  // Nothing reached this storage, the jobs' storages are gone, and so are
  // the job files and the jobs.
  EXPECT_EQ(image_ids(), images_before);
  EXPECT_TRUE(fs::is_empty(job_tmp.path()));
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".orvane-slurm"))
        << entry.path();
  }
  EXPECT_EQ(queue(), "");

  // The images are in the registry, built on each other.
  const auto pulled =
      buildah({"pull", "--quiet", at_registry("e2e-slurm/worker:1")});
  ASSERT_EQ(pulled.exit_code, 0) << pulled.err;
  const auto app = buildah({"pull", "--quiet", at_registry("e2e-slurm/app:1")});
  ASSERT_EQ(app.exit_code, 0) << app.err;
  const auto worker = snapshot_rootfs(at_registry("e2e-slurm/worker:1"));
  ASSERT_TRUE(worker.contains("/base") && worker.contains("/tools"));
  EXPECT_EQ(worker.at("/base").content, "base\n");
  EXPECT_EQ(worker.at("/tools").content, "tools\n");
  EXPECT_EQ(snapshot_rootfs(at_registry("e2e-slurm/app:1")).at("/app").content,
            "base\n");
  remove_images_since(images_before);

  // Again, every job in a fresh storage: the steps come from the registry
  // cache the first run filled, as each job's own events show.
  argv = pipeline_command();
  argv.insert(argv.end(), {"--cache-from", cache});
  const auto again = run_process(argv, dir.path());
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_TRUE(contains(again.out, "\n  Succeeded: 4\n")) << again.out;
  for (const char* image : {"base", "tools", "app", "worker"}) {
    SCOPED_TRACE(image);
    const std::string prefix = std::string("\n[") + image + "] ";
    EXPECT_TRUE(contains(again.err, prefix + "     [cached]")) << again.err;
    EXPECT_TRUE(std::regex_search(
        again.err, std::regex("\\[" + std::string(image) +
                              "\\] [^\n]* INFO [^\n]*Cache entry [0-9a-f]+ "
                              "pulled from the registry cache " +
                              cache + "\n")));
  }
  EXPECT_EQ(image_ids(), images_before);
}

TEST_F(SlurmE2e, DependentsOfAFailedJobAreCancelledAndSkipped) {
  TempDir dir;
  write_pipeline(dir, "RUN exit 7");
  ScopedEnv no_color("NO_COLOR", "1");
  const auto r = run_process(pipeline_command(), dir.path());
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(contains(r.err, "ERROR [base] Build failed: Slurm job ")) << r.err;
  EXPECT_TRUE(contains(r.err, "WARN [app] Skipped: needs base"));
  EXPECT_TRUE(contains(r.err, "WARN [worker] Skipped: needs base"));
  EXPECT_FALSE(contains(r.err, "[app] Build succeeded"));
  EXPECT_TRUE(contains(r.out, "\n  Succeeded: 1\n  Failed: 1\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "  Skipped: 2\n    app: skipped: needs base\n"
                              "    worker: skipped: needs base\n"));
  EXPECT_EQ(queue(), "");
}

TEST_F(SlurmE2e, AnInterruptCancelsEveryJob) {
  TempDir dir;
  write_pipeline(dir, "RUN sleep 600");
  ScopedEnv no_color("NO_COLOR", "1");
  std::vector<std::string> argv = pipeline_command();
  RunningProcess pipeline(argv, dir.path());
  ASSERT_TRUE(pipeline.started());
  // Until base's step runs (a safety net, not a measurement).
  bool running = false;
  for (int i = 0; i < 600 && !running; ++i) {
    running = contains(queue(), "orvane-base RUNNING");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(running) << queue();
  pipeline.send(SIGINT);
  const auto r = pipeline.finish();
  EXPECT_EQ(r.exit_code, 130) << r.out;
  EXPECT_TRUE(contains(r.err, "Interrupted by signal 2")) << r.err;
  EXPECT_EQ(queue(), "");
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".orvane-slurm"))
        << entry.path();
  }
}

}  // namespace
}  // namespace orvane_e2e
