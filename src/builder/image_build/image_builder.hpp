#pragma once

// ImageBuilder builds one image from a build context: create it, set what to
// build with the chaining setters, optionally attach a progress channel, then
// call build(), which consumes it.
//
//   auto builder = ImageBuilder::create("/src/app");
//   if (!builder) { ... }
//   auto result = std::move(*builder).tag("app:1").with_events(tx).build();

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "builder/image_build/event.hpp"
#include "builder/image_build/settings.hpp"
#include "builder/buildah/runner.hpp"
#include "builder/error.hpp"
#include "builder/string_map.hpp"
#include "builder/templates/runtime.hpp"

namespace orvane_builder::image_build {

struct BuildResult {
  std::string image_id;  // printed by the final commit, trimmed
  std::vector<std::string> tags;
  std::size_t layer_count = 0;  // file-system layers of the final image
  std::uint64_t build_time_ms = 0;
  friend bool operator==(const BuildResult&, const BuildResult&) = default;
};

// Finds buildah and makes the executor for it; fails with BuildahNotFound.
using RunnerFactory =
    std::function<Result<std::shared_ptr<buildah::CommandRunner>>()>;

// The factory create() uses by default: buildah discovery.
RunnerFactory default_runner_factory();

class ImageBuilder {
 public:
  // Checks that `context` exists (ContextRead otherwise), then finds buildah
  // through `factory`. Runs in the "new" log span.
  static Result<ImageBuilder> create(std::filesystem::path context);
  static Result<ImageBuilder> create(std::filesystem::path context,
                                     const RunnerFactory& factory);
  // As create, with an executor that already exists; finds nothing, logs
  // nothing.
  static Result<ImageBuilder> with_executor(
      std::filesystem::path context,
      std::shared_ptr<buildah::CommandRunner> executor);

  ImageBuilder dockerfile(std::filesystem::path path) &&;
  ImageBuilder kimagefile(std::filesystem::path path) &&;
  // `path` as a KImagefile or a Dockerfile, told apart by its name
  // (kimage::is_kimagefile_path): what `build -f`, a pipeline image and a
  // nested build name is read the same way.
  ImageBuilder file(std::filesystem::path path) &&;
  ImageBuilder dockerfile_text(std::string text) &&;
  ImageBuilder runtime(templates::Runtime runtime) &&;
  ImageBuilder tag(std::string tag) &&;
  ImageBuilder target(std::string target) &&;
  // Inserts every pair; existing keys are overwritten, others kept.
  ImageBuilder build_args(const StringMap& args) &&;
  ImageBuilder no_cache() &&;
  // Stages built at once at most (at least 1).
  ImageBuilder jobs(std::size_t count) &&;
  // The platform to build for, os/arch[/variant].
  ImageBuilder platform(std::string platform) &&;
  ImageBuilder push() &&;
  ImageBuilder cache_from(std::string repository) &&;
  ImageBuilder cache_to(std::string repository) &&;
  ImageBuilder format(std::string format) &&;
  // A secret for RUN --mount=type=secret,id=ID; a later value replaces it.
  ImageBuilder secret(std::string id, std::string value) &&;
  // An SSH agent's socket for RUN --mount=type=ssh,id=ID.
  ImageBuilder ssh_agent(std::string id, std::string socket) &&;
  // Labels and annotations of the final image, after the Dockerfile's own.
  ImageBuilder label(std::string key, std::string value) &&;
  ImageBuilder annotation(std::string key, std::string value) &&;
  // Dates of every commit, in seconds since the epoch.
  ImageBuilder timestamp(std::int64_t seconds) &&;
  // none, host or private: the network of RUN steps that name none.
  ImageBuilder network(std::string mode) &&;
  // Also writes the final image's files to a directory or a tar archive.
  ImageBuilder output(OutputTarget target) &&;
  // Auth file, credentials and TLS settings for pulls and pushes.
  ImageBuilder registry(RegistrySettings registry) &&;
  ImageBuilder pull(PullPolicy policy) &&;
  ImageBuilder named_context(std::string name, NamedContext context) &&;
  // Progress events go to `sender`; without one they are dropped.
  ImageBuilder with_events(EventSender sender) &&;

  // Builds the image. Blocks until done; the event sender is dropped when it
  // returns, which closes the channel.
  Result<BuildResult> build() &&;

  const BuildSettings& settings() const { return settings_; }

 private:
  ImageBuilder(std::filesystem::path context,
               std::shared_ptr<buildah::CommandRunner> executor);

  BuildSettings settings_;
  std::optional<EventSender> event_tx_;
  std::shared_ptr<buildah::CommandRunner> executor_;
};

}  // namespace orvane_builder::image_build
