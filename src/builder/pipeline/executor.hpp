#pragma once

// Builds every image of a pipeline manifest: wave after wave, all images of
// a wave at once, one thread each; then, when asked and when every build
// succeeded, pushes all tags. Prints nothing; logs under kPipeline, and
// hands each build's progress events to whoever asked for them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "builder/image_build/image_builder.hpp"
#include "builder/buildah/executor.hpp"
#include "builder/buildah/runner.hpp"
#include "builder/error.hpp"
#include "builder/pipeline/manifest.hpp"
#include "builder/pipeline/waves.hpp"

namespace orvane_builder::pipeline {

struct PipelineResult {
  std::map<std::string, image_build::BuildResult> succeeded;
  std::map<std::string, std::string> failed;  // image → error display text
  // Images not built because an image they depend on failed or was itself
  // skipped: image → "needs " and those dependencies.
  std::map<std::string, std::string> skipped;
  // Images built but not pushed whole → the tags that were not pushed.
  std::map<std::string, std::vector<std::string>> not_pushed;
  std::uint64_t total_time_ms = 0;
};

struct PipelineOptions {
  // Start no wave after the one in which the first build failed; the images
  // left go to `skipped`.
  bool fail_fast = true;
  // Push every tag once all builds have succeeded. buildah retries each
  // push (buildah::kRegistryRetries); a tag still not pushed goes to
  // `not_pushed`, and a registry that cannot be reached is reported once
  // and its later tags are not tried.
  bool push = false;
  // Where the progress events of each image's build go: called on that
  // build's thread with the image's name. Unset, or returning nothing: the
  // build's events are dropped.
  std::function<std::optional<image_build::EventSender>(std::string_view image)>
      events{};
};

// Why fail-fast left an image unbuilt, in both schedulers' results.
inline constexpr std::string_view kStoppedEarly =
    "not built: the run stopped at the first failure (--no-fail-fast builds "
    "the rest)";

struct RegistryCacheOptions {
  std::vector<std::string> from;
  std::optional<std::string> to;
};

// The command runner one image's build uses; called on that build's thread.
using BuildRunnerFactory =
    std::function<std::shared_ptr<buildah::CommandRunner>(
        std::string_view image)>;

class PipelineExecutor {
 public:
  // Every build and every push runs through one copy of `executor` (same
  // buildah, same storage options, same cancellation).
  PipelineExecutor(KPipeline pipeline, std::filesystem::path base_dir,
                   const buildah::BuildahExecutor& executor,
                   PipelineOptions options);
  // As above with the runner supplied, shared by every build and push.
  PipelineExecutor(KPipeline pipeline, std::filesystem::path base_dir,
                   std::shared_ptr<buildah::CommandRunner> shared,
                   PipelineOptions options);
  // As above with the runners supplied: `build_runners` for each build,
  // `push_runner` for the pushes.
  PipelineExecutor(KPipeline pipeline, std::filesystem::path base_dir,
                   BuildRunnerFactory build_runners,
                   std::shared_ptr<buildah::CommandRunner> push_runner,
                   PipelineOptions options);

  // Registry repositories of the layer cache, given to every build
  // (ImageBuilder::cache_from, cache_to).
  void set_registry_cache(std::vector<std::string> from,
                          std::optional<std::string> to);

  Result<std::vector<Wave>> compute_waves() const;

  // The whole pipeline. Fails, without building anything, on an unknown
  // dependency or a cycle. Failed builds are in the result, with fail_fast
  // too, so that a summary can show them. An interrupted build (Interrupted) always
  // ends the run with that error once its wave has ended. A build thread
  // that ends with an exception or cannot start is logged as "Internal
  // error in build of NAME: …" and is a failure like any other. An image
  // whose dependency failed (or was skipped) is never built: it goes to
  // `skipped`, since its base would be a stale image from local storage.
  Result<PipelineResult> run() &&;

 private:
  KPipeline pipeline_;
  std::filesystem::path base_dir_;
  BuildRunnerFactory build_runners_;
  std::shared_ptr<buildah::CommandRunner> push_runner_;
  PipelineOptions options_;
  RegistryCacheOptions registry_cache_;
};

// The builder of image `name` of `pipeline`: context and file resolved
// against `base_dir`, tags with the variables put in, build arguments of
// the defaults overridden by the image's, format and no-cache by the same
// rule. Fails like ImageBuilder::with_executor (a missing context).
Result<image_build::ImageBuilder> make_image_builder(
    const KPipeline& pipeline, std::string_view name,
    const std::filesystem::path& base_dir,
    std::shared_ptr<buildah::CommandRunner> runner);

}  // namespace orvane_builder::pipeline
