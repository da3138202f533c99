#pragma once

// A pipeline run as Slurm batch jobs: one job per image, running
// `orvane-build build` for it in a buildah storage of its own on the node,
// held back with --dependency=afterok until the jobs of its dependencies
// have succeeded. Images reach their dependents through a registry: every
// job pushes its image there, and pulls the images of its dependencies
// from there before building. The submitting process follows the jobs
// through squeue and the state files the jobs write, streams each job's
// log with an "[image] " prefix, cancels the jobs of images whose
// dependency failed, and returns the same PipelineResult as the local run.
//
// Job files (scripts, logs, state) live in a directory of mode 0700 under
// the manifest's directory, which the nodes must see (they read the build
// contexts from there too); it is removed when the run ends. Build
// arguments go into a file of mode 0600 that the job's build reads, never
// into the script or the job's arguments.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "builder/buildah/cancellation.hpp"
#include "builder/buildah/runner.hpp"
#include "builder/error.hpp"
#include "builder/pipeline/executor.hpp"
#include "builder/pipeline/manifest.hpp"

namespace orvane_builder::pipeline {

// Runs the Slurm client programs (sbatch, squeue, scancel); tests
// substitute a fake.
class SlurmClient {
 public:
  virtual ~SlurmClient() = default;
  // Runs `program` (looked up in PATH) with `args` and captures its
  // output; a non-zero exit is still a value.
  virtual Result<buildah::CommandOutput> run(
      const std::string& program, const std::vector<std::string>& args) = 0;
};

// The programs as installed.
std::shared_ptr<SlurmClient> system_slurm_client();

struct SlurmOptions {
  std::filesystem::path orvane_build;  // the binary every job runs
  std::filesystem::path buildah;       // what jobs pull, tag and push with
  std::string registry;                // host[:port][/path]
  bool fail_fast = true;
  // Images whose dependencies were left out of the run (--only --no-deps):
  // image → tags of the left-out images, pulled from the registry all the
  // same.
  std::map<std::string, std::vector<std::vector<std::string>>> extra_bases;
  // Given to every job's build as they are (--cache-from, --cache-to).
  std::vector<std::string> build_options;
  std::chrono::milliseconds poll_interval{500};
  // Fired by an interrupt: every job is cancelled and the run fails with
  // Interrupted.
  std::shared_ptr<buildah::Cancellation> cancellation;
  // Receives each line of each job's log, with the image's name.
  std::function<void(std::string_view image, std::string_view line)> job_line;
};

class SlurmPipeline {
 public:
  SlurmPipeline(KPipeline pipeline, std::filesystem::path base_dir,
                std::shared_ptr<SlurmClient> client, SlurmOptions options);

  // Submits every job, then follows them to the end. Fails before
  // submitting anything on an unknown dependency, a cycle or an image that
  // cannot be handed off; when sbatch refuses a job (the jobs already
  // submitted are cancelled); and on an interrupt (every job cancelled).
  // Failed jobs are in the result; with fail_fast, the jobs not ended at
  // the first failure are cancelled and go to `skipped`, as the local run
  // leaves its later waves.
  Result<PipelineResult> run() &&;

 private:
  KPipeline pipeline_;
  std::filesystem::path base_dir_;
  std::shared_ptr<SlurmClient> client_;
  SlurmOptions options_;
};

// Where `tag` goes in `registry`: the registry, then the tag's repository
// path without the registry host the tag itself names (a first component
// holding "." or ":", or "localhost"), then its tag or digest.
// ("127.0.0.1:5000", "localhost/team/app:1") → "127.0.0.1:5000/team/app:1".
std::string registry_reference(std::string_view registry, std::string_view tag);

}  // namespace orvane_builder::pipeline
