/*
 * Drives SlurmPipeline against FakeSlurm, an in-memory SlurmClient that records each sbatch
 * submission and advances job states on every squeue poll, then checks what the pipeline submitted
 * and what it reported. Each test parses a manifest and builds the pipeline with a non-owning
 * client pointer and a one-millisecond poll interval, so a run ends after as many polls as the
 * fake needs to settle its jobs. FakeSlurm copies each job script's mode and text when it is
 * submitted, because the pipeline removes its job files before run returns, as run_dir_left
 * checks. The cases cover afterok chaining, the private argument file, failures with and without
 * fail-fast, refusals, interrupts, a missing tag and registry_reference.
 */
#include "builder/pipeline/slurm.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "builder/log.hpp"
#include "support/temp_dir.hpp"

namespace orvane_builder::pipeline {
namespace {

namespace fs = std::filesystem;
using buildah::CommandOutput;
using orvane_test::TempDir;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Returns what follows "option=" in the first argument that starts with it, e.g.
// {"--job-name=orvane-app"} with "--job-name" gives "orvane-app". An option split over two
// arguments is not found, and a missing option yields an empty string, which callers treat as
// absent.
std::string value_of(const std::vector<std::string>& args,
                     const std::string& option) {
  for (const auto& arg : args) {
    if (arg.starts_with(option + "=")) {
      return arg.substr(option.size() + 1);
    }
  }
  return "";
}

// Plays a Slurm cluster: sbatch queues the job; every squeue runs the jobs
// whose afterok dependencies have succeeded, writing their log and state
// file as the job script would; scancel ends pending jobs.
class FakeSlurm : public SlurmClient {
 public:
  // Jobs not listed here exit 0; a non-zero code makes step write an ERROR line into the log and
  // mark the job FAILED.
  std::map<std::string, int> exit_codes;  // job name → exit code (default 0)
  // sbatch with this --job-name exits 1 with an error on stderr and stores no job.
  std::string refuse;                     // job name sbatch refuses
  // The slow job spends one extra poll in RUNNING, so it is still active when other jobs of its
  // wave end.
  std::string slow;  // job name that runs for one squeue more than others

  // Records what sbatch received for one job: its name, all arguments, the ids from
  // --dependency=afterok, and a copy of the script's permission bits and text.
  struct Job {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> after;
    // Moves from PENDING to COMPLETED, FAILED or CANCELLED, through RUNNING only for the slow job;
    // the last three are final and step skips them.
    std::string state = "PENDING";
    std::string script;
    std::string script_mode_and_text;
  };

  // Dispatches on the program name: sbatch submits, scancel cancels, and any other program is
  // answered as squeue. Every name is appended to calls, which is how a test sees that nothing
  // ran.
  Result<CommandOutput> run(const std::string& program,
                            const std::vector<std::string>& args) override {
    calls.push_back(program);
    if (program == "sbatch") {
      return sbatch(args);
    }
    if (program == "scancel") {
      // args[0] is skipped; each later id must already be in jobs or at() throws. Ended jobs keep
      // their final state but are still recorded in cancelled.
      for (std::size_t i = 1; i < args.size(); ++i) {
        cancelled.insert(args[i]);
        auto& job = jobs.at(args[i]);
        if (job.state == "PENDING" || job.state == "RUNNING") {
          job.state = "CANCELLED";
        }
      }
      return CommandOutput{};
    }
    // squeue: a step of the cluster, then the states asked for.
    step();
    std::string out;
    // Answers with one "id STATE" line per id in the comma-separated --jobs list, e.g.
    // --jobs=100,101 gives "100 COMPLETED\n101 PENDING\n".
    const std::string ids = value_of(args, "--jobs");
    std::istringstream in(ids);
    for (std::string id; std::getline(in, id, ',');) {
      out += id + " " + jobs.at(id).state + "\n";
    }
    return CommandOutput{out, "", 0};
  }

  // Map iteration is lexical by id, so step walks order instead to go in submission order.
  std::map<std::string, Job> jobs;  // by id
  std::vector<std::string> order;   // ids in submission order
  // Every id passed to scancel, whether or not the job was still active.
  std::set<std::string> cancelled;
  // Every program name run was given, in call order.
  std::vector<std::string> calls;

 private:
  // A refused submission returns before the job is stored, so the next accepted job gets the next
  // consecutive id.
  Result<CommandOutput> sbatch(const std::vector<std::string>& args) {
    Job job;
    job.name = value_of(args, "--job-name");
    if (job.name == refuse) {
      return CommandOutput{"", "sbatch: error: invalid partition\n", 1};
    }
    job.args = args;
    const std::string dependency = value_of(args, "--dependency");
    if (!dependency.empty()) {
      // Strips the afterok: prefix by its length without checking it and splits on colons;
      // afterok:100:101 gives after = {"100", "101"}.
      std::istringstream in(dependency.substr(std::string("afterok:").size()));
      for (std::string id; std::getline(in, id, ':');) {
        job.after.push_back(id);
      }
    }
    // The script path is the last argument; it is read now, before the pipeline can delete it.
    job.script = args.back();
    struct stat st {};
    ::stat(job.script.c_str(), &st);
    // Keeps only the permission bits and prints them in decimal, so 0700 appears as 448.
    job.script_mode_and_text =
        std::to_string(st.st_mode & 0777) + "\n" + read_file(job.script);
    // Ids count up from 100 by the number of stored jobs: the first four accepted submissions get
    // 100 to 103.
    const std::string id = std::to_string(100 + jobs.size());
    jobs[id] = job;
    order.push_back(id);
    return CommandOutput{id + "\n", "", 0};
  }

  // Finishes each active job whose dependencies have all COMPLETED, in submission order. A job
  // finished earlier in the same pass counts, so a dependent submitted after its dependency can
  // end in the same step. A job with a FAILED or CANCELLED dependency stays pending until scancel
  // ends it.
  void step() {
    for (const auto& id : order) {
      auto& job = jobs.at(id);
      if (job.state != "PENDING" && job.state != "RUNNING") {
        continue;
      }
      bool ready = true;
      for (const auto& after : job.after) {
        ready = ready && jobs.at(after).state == "COMPLETED";
      }
      if (!ready) {
        continue;
      }
      // The slow job becomes RUNNING on its first ready step and finishes on the next.
      if (job.name == slow && job.state == "PENDING") {
        job.state = "RUNNING";
        continue;
      }
      const int code = exit_codes.contains(job.name) ? exit_codes[job.name] : 0;
      const fs::path script = job.script;
      // Log and status go beside the script under its stem, e.g. dir/x.sh gives dir/x.log and
      // dir/x.status.
      const fs::path stem = script.parent_path() / script.stem();
      std::ofstream(stem.string() + ".log")
          << "2026-01-01T00:00:00.000000Z  INFO Starting build\n"
          << (code == 0 ? "" : "2026-01-01T00:00:01.000000Z ERROR Build "
                               "failed: boom\n");
      // For orvane-base this writes exit=0, id=id-orvane-base and ms=5; the first test's expected
      // image_id id-orvane-base comes from here.
      std::ofstream(stem.string() + ".status")
          << "exit=" << code << "\nid=id-" << job.name << "\nms=5\n";
      job.state = code == 0 ? "COMPLETED" : "FAILED";
    }
  }
};

// Four images in two waves: base and tools need nothing, app needs base, and worker needs both and
// has no tags. API_TOKEN is a build arg whose value the tests require to stay out of every script
// and sbatch argument.
constexpr std::string_view kFourImages =
    "registry: 127.0.0.1:5000/team\n"
    "scheduler: {type: slurm, partition: build, sbatch_args: [--time=5]}\n"
    "vars: {V: \"1\"}\n"
    "defaults:\n  build_args: {API_TOKEN: s3cr3t, PLAIN: \"it's\"}\n"
    "images:\n"
    "  base: {file: base/Dockerfile, context: base, tags: [\"localhost/t/base:${V}\"]}\n"
    "  tools: {file: Dockerfile, tags: [example.com/t/tools:1]}\n"
    "  app: {file: Dockerfile, tags: [t/app:1], depends_on: [base]}\n"
    "  worker: {file: Dockerfile, depends_on: [base, tools], no_cache: true}\n";

// The pipeline's result plus every line the job_line callback received, prefixed with the image
// name in brackets.
struct SlurmRun {
  Result<PipelineResult> result;
  std::vector<std::string> lines;
};

// Runs kFourImages in dir. The client shared_ptr has a no-op deleter, so the test keeps owning the
// FakeSlurm and can inspect it after the run.
SlurmRun run(const TempDir& dir, FakeSlurm& slurm, bool fail_fast,
             std::shared_ptr<buildah::Cancellation> cancellation = nullptr) {
  auto pipeline = parse_pipeline(kFourImages);
  EXPECT_TRUE(pipeline.has_value());
  SlurmRun out;
  SlurmOptions options{
      .orvane_build = "/opt/bin/orvane-build",
      .buildah = "/usr/bin/buildah",
      .registry = "127.0.0.1:5000/team",
      .fail_fast = fail_fast,
      .extra_bases = {},
      .build_options = {"--cache-from", "127.0.0.1:5000/cache"},
      .poll_interval = std::chrono::milliseconds(1),
      .cancellation = std::move(cancellation),
      .job_line = [&](std::string_view image, std::string_view line) {
        out.lines.push_back("[" + std::string(image) + "] " +
                            std::string(line));
      }};
  SlurmPipeline runner(std::move(*pipeline), dir.path(),
                       std::shared_ptr<SlurmClient>(&slurm, [](auto*) {}),
                       std::move(options));
  out.result = std::move(runner).run();
  return out;
}

// True while any entry whose name starts with .orvane-slurm remains in dir.
bool run_dir_left(const TempDir& dir) {
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    if (entry.path().filename().string().starts_with(".orvane-slurm")) {
      return true;
    }
  }
  return false;
}

TEST(SlurmPipeline, OneJobPerImageChainedByAfterok) {
  TempDir dir;
  FakeSlurm slurm;
  const auto r = run(dir, slurm, true);
  ASSERT_TRUE(r.result.has_value()) << r.result.error().display();
  EXPECT_EQ(r.result->succeeded.size(), 4u);
  EXPECT_EQ(r.result->succeeded.at("base").image_id, "id-orvane-base");
  EXPECT_EQ(r.result->succeeded.at("base").tags,
            (std::vector<std::string>{"localhost/t/base:1"}));

  // Submitted wave by wave, each waiting for its dependencies' jobs.
  ASSERT_EQ(slurm.order.size(), 4u);
  // Maps each job name to its record and id, so dependencies are compared by id rather than by
  // submission position.
  std::map<std::string, FakeSlurm::Job> by_name;
  std::map<std::string, std::string> id_of;
  for (const auto& id : slurm.order) {
    by_name[slurm.jobs.at(id).name] = slurm.jobs.at(id);
    id_of[slurm.jobs.at(id).name] = id;
  }
  // base and tools form the first wave and are submitted first, in manifest order.
  EXPECT_EQ(slurm.jobs.at(slurm.order[0]).name, "orvane-base");
  EXPECT_EQ(slurm.jobs.at(slurm.order[1]).name, "orvane-tools");
  EXPECT_TRUE(by_name["orvane-base"].after.empty());
  EXPECT_EQ(by_name["orvane-app"].after,
            (std::vector<std::string>{id_of["orvane-base"]}));
  EXPECT_EQ(by_name["orvane-worker"].after,
            (std::vector<std::string>{id_of["orvane-base"],
                                      id_of["orvane-tools"]}));
  // The scheduler section reaches sbatch: partition as --partition=build, sbatch_args passed
  // through verbatim.
  const auto& sbatch = by_name["orvane-worker"].args;
  EXPECT_EQ(value_of(sbatch, "--partition"), "build");
  EXPECT_NE(std::find(sbatch.begin(), sbatch.end(), "--time=5"), sbatch.end());

  // Scripts: the build, pulls of the dependencies from the registry under
  // their tags, the push; secrets only in the argument file.
  const std::string& app = by_name["orvane-app"].script_mode_and_text;
  // The script must start with a bash shebang and be executable by its owner only.
  EXPECT_TRUE(app.starts_with("448\n#!/bin/bash\n")) << app;  // 0700
  // app pulls base from the configured registry under base's tag with its own host dropped, then
  // retags it to base's declared tag.
  EXPECT_NE(app.find("pull --quiet '127.0.0.1:5000/team/t/base:1'"),
            std::string::npos)
      << app;
  EXPECT_NE(app.find("tag '127.0.0.1:5000/team/t/base:1' 'localhost/t/base:1'"),
            std::string::npos);
  // Each argument is single-quoted, the Dockerfile is resolved against the pipeline directory, and
  // build args go through a file instead of the command line.
  EXPECT_NE(app.find("'/opt/bin/orvane-build' 'build' '--no-tui' '-f' '" +
                     (dir.path() / "Dockerfile").string() +
                     "' '-t' 't/app:1' '--build-arg-file' "),
            std::string::npos)
      << app;
  // The shared build_options come just before the context; app declares no context, so it is the
  // pipeline directory itself.
  EXPECT_NE(app.find("'--cache-from' '127.0.0.1:5000/cache' '" +
                     (dir.path() / ".").string() + "'"),
            std::string::npos);
  // The image is pushed to the configured registry under its tag with the host dropped.
  EXPECT_NE(app.find("push --quiet 't/app:1' "
                     "'docker://127.0.0.1:5000/team/t/app:1'"),
            std::string::npos);
  const std::string& worker = by_name["orvane-worker"].script_mode_and_text;
  // worker's no_cache becomes --no-cache, and its script pulls both its dependencies.
  EXPECT_NE(worker.find("'--no-cache'"), std::string::npos);
  EXPECT_NE(worker.find("pull --quiet '127.0.0.1:5000/team/t/tools:1'"),
            std::string::npos);
  // The token's value must not appear in any job script or sbatch argument.
  for (const auto& [name, job] : by_name) {
    EXPECT_EQ(job.script_mode_and_text.find("s3cr3t"), std::string::npos)
        << name;
    for (const auto& arg : job.args) {
      EXPECT_EQ(arg.find("s3cr3t"), std::string::npos) << arg;
    }
  }

  // Logs streamed with the image's name; the job files removed.
  EXPECT_NE(std::find(r.lines.begin(), r.lines.end(),
                      "[app] 2026-01-01T00:00:00.000000Z  INFO Starting build"),
            r.lines.end());
  EXPECT_FALSE(run_dir_left(dir));
}

// Captures the argument file at the first sbatch, when it already exists but no squeue has run a
// job and the run has not removed it.
TEST(SlurmPipeline, TheArgumentFileIsPrivate) {
  TempDir dir;
  // Read while the jobs are queued: the first squeue runs them.
  struct Peek : FakeSlurm {
    std::string args_file;
    Result<CommandOutput> run(const std::string& program,
                              const std::vector<std::string>& args) override {
      // Only the first submission is captured; the args file sits beside the script under the same
      // stem with an .args extension.
      if (program == "sbatch" && args_file.empty()) {
        const fs::path script = args.back();
        const fs::path file =
            script.parent_path() / (script.stem().string() + ".args");
        struct stat st {};
        ::stat(file.c_str(), &st);
        args_file = std::to_string(st.st_mode & 0777) + "\n" + read_file(file);
      }
      return FakeSlurm::run(program, args);
    }
  } peek;
  ASSERT_TRUE(run(dir, peek, true).result.has_value());
  // 384 is 0600 in decimal; each build arg is written as KEY=value on its own line, with quotes
  // inside values kept.
  EXPECT_EQ(peek.args_file, "384\nAPI_TOKEN=s3cr3t\nPLAIN=it's\n");  // 0600
}

TEST(SlurmPipeline, AFailedJobCancelsItsDependents) {
  const std::string base_failed =
      "Slurm job 100 failed with exit code 1: Build failed: boom";
  const std::string tools_failed =
      "Slurm job 101 failed with exit code 1: Build failed: boom";
  const std::string stopped(kStoppedEarly);
  struct Case {
    std::string failing;
    std::string slow;
    bool fail_fast;
    std::map<std::string, std::string> failed;
    std::map<std::string, std::string> skipped;
    std::set<std::string> succeeded;
  };
  // Both ways the run ends in a result for the summary; fail-fast also
  // stops a job that does not need the failed image (app, still running
  // when tools failed) and says why.
  const Case cases[] = {
      {"orvane-base", "", false, {{"base", base_failed}},
       {{"app", "needs base"}, {"worker", "needs base"}}, {"tools"}},
      {"orvane-base", "", true, {{"base", base_failed}},
       {{"app", "needs base"}, {"worker", "needs base"}}, {"tools"}},
      {"orvane-tools", "orvane-app", false, {{"tools", tools_failed}},
       {{"worker", "needs tools"}}, {"base", "app"}},
      {"orvane-tools", "orvane-app", true, {{"tools", tools_failed}},
       {{"app", stopped}, {"worker", "needs tools"}}, {"base"}},
  };
  // Trace of the third case: the first poll completes base, fails tools and makes slow app
  // RUNNING, while worker waits on tools. The next poll completes app, so without fail-fast app
  // succeeds; with fail-fast the pipeline cancels app first. When base fails, app and worker can
  // never run, so both settings give the same result.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing + (c.fail_fast ? " fail-fast" : ""));
    TempDir dir;
    FakeSlurm slurm;
    // Only the named job exits 1; every other job succeeds.
    slurm.exit_codes[c.failing] = 1;
    slurm.slow = c.slow;
    const auto r = run(dir, slurm, c.fail_fast);
    ASSERT_TRUE(r.result.has_value()) << r.result.error().display();
    EXPECT_EQ(r.result->failed, c.failed);
    EXPECT_EQ(r.result->skipped, c.skipped);
    std::set<std::string> succeeded;
    for (const auto& [name, built] : r.result->succeeded) {
      succeeded.insert(name);
    }
    EXPECT_EQ(succeeded, c.succeeded);
    // What was skipped was cancelled before it ended.
    std::set<std::string> cancelled;
    // Maps cancelled ids back to job names to compare with the expected skipped images.
    for (const auto& id : slurm.cancelled) {
      cancelled.insert(slurm.jobs.at(id).name);
    }
    for (const auto& [name, reason] : c.skipped) {
      EXPECT_TRUE(cancelled.contains("orvane-" + name)) << name;
    }
    EXPECT_FALSE(run_dir_left(dir));
  }
}

TEST(SlurmPipeline, RefusalsAndInterruptsCancelWhatWasSubmitted) {
  {
    TempDir dir;
    FakeSlurm slurm;
    // app is in the second wave, so base and tools are already queued as 100 and 101 when sbatch
    // refuses it; the run fails and exactly those two are cancelled.
    slurm.refuse = "orvane-app";
    const auto r = run(dir, slurm, true);
    ASSERT_FALSE(r.result.has_value());
    EXPECT_EQ(r.result.error().display(),
              "Pipeline error: sbatch refused the job of image 'app': sbatch: "
              "error: invalid partition");
    EXPECT_EQ(slurm.cancelled, (std::set<std::string>{"100", "101"}));
    EXPECT_FALSE(run_dir_left(dir));
  }
  {
    TempDir dir;
    FakeSlurm slurm;
    auto cancellation = buildah::Cancellation::create();
    ASSERT_TRUE(cancellation.has_value());
    (*cancellation)->cancel(2);
    const auto r = run(dir, slurm, false, *cancellation);
    ASSERT_FALSE(r.result.has_value());
    EXPECT_TRUE(r.result.error().is<Interrupted>());
    EXPECT_EQ(slurm.cancelled.size(), 4u);
    EXPECT_FALSE(run_dir_left(dir));
  }
}

// app's job could only get base through the registry, and base has no tag to push it under, so the
// run fails before submitting anything.
TEST(SlurmPipeline, AnImageHandedOnNeedsATag) {
  TempDir dir;
  auto pipeline = parse_pipeline(
      "images:\n  base: {file: D}\n  app: {file: D, depends_on: [base]}\n");
  ASSERT_TRUE(pipeline.has_value());
  FakeSlurm slurm;
  SlurmOptions options;
  options.registry = "r:1";
  SlurmPipeline runner(std::move(*pipeline), dir.path(),
                       std::shared_ptr<SlurmClient>(&slurm, [](auto*) {}),
                       std::move(options));
  const auto r = std::move(runner).run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "Pipeline error: Image 'app' depends on 'base', which has no "
            "tags: Slurm jobs hand images to their dependents through the "
            "registry, under their tags");
  EXPECT_TRUE(slurm.calls.empty());
  EXPECT_FALSE(run_dir_left(dir));
}

// In these cases the tag's first component is dropped when it has a dot or a colon or is
// localhost, and the rest is appended to the registry. A trailing slash on the registry is not
// doubled, and a digest is kept.
TEST(SlurmPipeline, RegistryReferences) {
  const std::tuple<const char*, const char*, const char*> refs[] = {
      {"127.0.0.1:5000", "localhost/team/app:1", "127.0.0.1:5000/team/app:1"},
      {"127.0.0.1:5000/", "example.com/app:1", "127.0.0.1:5000/app:1"},
      {"reg.local/ci", "team/app@sha256:ab", "reg.local/ci/team/app@sha256:ab"},
      {"reg:1", "app", "reg:1/app"},
      {"reg:1", "host:5000/a/b:2", "reg:1/a/b:2"},
  };
  for (const auto& [registry, tag, reference] : refs) {
    EXPECT_EQ(registry_reference(registry, tag), reference) << tag;
  }
}

}  // namespace
}  // namespace orvane_builder::pipeline
