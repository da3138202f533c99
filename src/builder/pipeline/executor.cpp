#include "builder/pipeline/executor.hpp"

#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "builder/buildah/registry.hpp"
#include "builder/debug_format.hpp"
#include "builder/log.hpp"
#include "builder/text.hpp"

namespace orvane_builder::pipeline {
namespace {

namespace fs = std::filesystem;

// How one build task ended: with the build's outcome, or abnormally.
struct Outcome {
  std::string name;
  std::optional<Result<image_build::BuildResult>> result;  // nullopt: panicked
  std::string panic;
};

// Outcomes in the order their tasks ended. Room for every task of the wave
// is made up front, so adding never allocates (and never throws) on a build
// thread.
class Outcomes {
 public:
  explicit Outcomes(std::size_t tasks) { outcomes_.reserve(tasks); }

  void add(Outcome outcome) {
    std::lock_guard lock(mutex_);
    outcomes_.push_back(std::move(outcome));
  }
  // Only once every task has been joined.
  std::vector<Outcome>& ended() { return outcomes_; }

 private:
  std::mutex mutex_;
  std::vector<Outcome> outcomes_;
};

image_build::RegistrySettings registry_settings(const KPipeline& pipeline,
                                               const fs::path& base_dir) {
  const auto& r = pipeline.registry_access;
  image_build::RegistrySettings out;
  if (r.authfile) {
    out.authfile = (base_dir / *r.authfile).string();
  }
  out.tls_verify = r.tls_verify;
  if (r.cert_dir) {
    out.cert_dir = (base_dir / *r.cert_dir).string();
  }
  return out;
}

// Runs on the build's own thread; never lets an exception out.
void run_build_task(const std::string& name, const KPipeline& pipeline,
                    const fs::path& base_dir, const BuildRunnerFactory& runners,
                    const RegistryCacheOptions& cache,
                    const PipelineOptions& options, Outcomes& outcomes) {
  Outcome outcome{name, std::nullopt, {}};
  try {
    auto builder = make_image_builder(pipeline, name, base_dir, runners(name));
    if (builder && options.events) {
      if (auto sender = options.events(name)) {
        builder = std::move(*builder).with_events(std::move(*sender));
      }
    }
    if (builder) {
      for (const auto& repository : cache.from) {
        builder = std::move(*builder).cache_from(repository);
      }
      if (cache.to) {
        builder = std::move(*builder).cache_to(*cache.to);
      }
      outcome.result = std::move(*builder).build();
    } else {
      outcome.result = std::unexpected(std::move(builder).error());
    }
  } catch (const std::exception& e) {
    outcome.panic = e.what();
  } catch (...) {
    outcome.panic = "unknown exception";
  }
  outcomes.add(std::move(outcome));
}

// Starts every build of `wave` at once and returns when all have ended.
std::vector<Outcome> build_wave(const Wave& wave, const KPipeline& pipeline,
                                const fs::path& base_dir,
                                const BuildRunnerFactory& runners,
                                const RegistryCacheOptions& cache,
                                const PipelineOptions& options) {
  Outcomes outcomes(wave.size());
  {
    std::vector<std::jthread> threads;
    threads.reserve(wave.size());
    for (const auto& name : wave) {
      try {
        // Each task owns copies of everything it reads.
        threads.emplace_back(
            [&outcomes, name, pipeline, base_dir, runners, cache, options]() {
              run_build_task(name, pipeline, base_dir, runners, cache, options,
                             outcomes);
            });
      } catch (const std::system_error& e) {
        outcomes.add(Outcome{
            name, std::nullopt,
            std::string("the build thread could not be started: ") + e.what()});
      }
    }
  }  // joins every thread
  return std::move(outcomes.ended());
}

const BuildError* first_interruption(const std::vector<Outcome>& outcomes) {
  for (const auto& outcome : outcomes) {
    if (outcome.result && !*outcome.result &&
        outcome.result->error().is<Interrupted>()) {
      return &outcome.result->error();
    }
  }
  return nullptr;
}

// The images of `wave` that can be built: those whose dependencies were all
// built. The others are recorded in `result.skipped` and logged.
Wave skip_dependents(const KPipeline& pipeline, const Wave& wave,
                     PipelineResult& result) {
  Wave runnable;
  for (const auto& name : wave) {
    std::vector<std::string> missing;
    if (const PipelineImage* image = pipeline.find(name)) {
      for (const auto& dependency : image->depends_on) {
        if (result.failed.contains(dependency) ||
            result.skipped.contains(dependency)) {
          missing.push_back(dependency);
        }
      }
    }
    if (missing.empty()) {
      runnable.push_back(name);
      continue;
    }
    std::string reason = "needs";
    for (std::size_t k = 0; k < missing.size(); ++k) {
      reason += (k == 0 ? " " : ", ") + missing[k];
    }
    log::warn(log::kPipeline, "[" + name + "] Skipped: " + reason);
    result.skipped[name] = reason;
  }
  return runnable;
}

// buildah's own error line ("Error: ..."), the last one if several; else
// the last line that is not blank.
std::string error_line(std::string_view text) {
  std::string_view found;
  std::string_view last;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text::trim_ascii(text.substr(0, end));
    text = end == std::string_view::npos ? "" : text.substr(end + 1);
    if (line.empty()) {
      continue;
    }
    last = line;
    if (line.starts_with("Error: ")) {
      found = line;
    }
  }
  return std::string(found.empty() ? last : found);
}

// A failed step as the summary gives it once its build's output was shown
// as it came: a RUN without its last lines, a buildah command by its name
// and error line (its arguments, paths and container names, and the lines
// before the error were on the screen already or say nothing new).
BuildError without_shown_output(const BuildError& error) {
  if (const auto* run = error.get_if<RunFailed>()) {
    RunFailed brief = *run;
    brief.last_lines.clear();
    return error.with_value(std::move(brief));
  }
  if (const auto* failed = error.get_if<BuildahExecution>()) {
    BuildahExecution brief = *failed;
    // "buildah copy --quiet ..." → "buildah copy".
    const auto second = brief.command.find(' ', brief.command.find(' ') + 1);
    if (second != std::string::npos) {
      brief.command.resize(second);
    }
    brief.stderr_text = error_line(brief.stderr_text);
    return error.with_value(std::move(brief));
  }
  return error;
}

// "1 image", "3 images".
std::string counted(std::size_t count, std::string_view noun) {
  return std::to_string(count) + " " + std::string(noun) +
         (count == 1 ? "" : "s");
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  return elapsed.count() > 0 ? static_cast<std::uint64_t>(elapsed.count()) : 0;
}

}  // namespace

PipelineExecutor::PipelineExecutor(KPipeline pipeline, fs::path base_dir,
                                   const buildah::BuildahExecutor& executor,
                                   PipelineOptions options)
    : PipelineExecutor(std::move(pipeline), std::move(base_dir),
                       std::make_shared<buildah::BuildahExecutor>(executor),
                       options) {}

PipelineExecutor::PipelineExecutor(
    KPipeline pipeline, fs::path base_dir,
    std::shared_ptr<buildah::CommandRunner> shared, PipelineOptions options)
    : PipelineExecutor(
          std::move(pipeline), std::move(base_dir),
          // One executor for every build (it keeps no state while a command
          // runs), so that builds reaching the same step at the same time
          // give its layer cache entry one image.
          [shared](std::string_view) { return shared; }, shared, options) {}

PipelineExecutor::PipelineExecutor(
    KPipeline pipeline, fs::path base_dir, BuildRunnerFactory build_runners,
    std::shared_ptr<buildah::CommandRunner> push_runner,
    PipelineOptions options)
    : pipeline_(std::move(pipeline)),
      base_dir_(std::move(base_dir)),
      build_runners_(std::move(build_runners)),
      push_runner_(std::move(push_runner)),
      options_(options) {}

void PipelineExecutor::set_registry_cache(std::vector<std::string> from,
                                          std::optional<std::string> to) {
  registry_cache_ = {std::move(from), std::move(to)};
}

Result<std::vector<Wave>> PipelineExecutor::compute_waves() const {
  return pipeline::compute_waves(pipeline_);
}

Result<PipelineResult> PipelineExecutor::run() && {
  const auto start = std::chrono::steady_clock::now();
  ORVANE_TRY_ASSIGN(auto waves, compute_waves());
  log::info(log::kPipeline,
            "Building " + counted(pipeline_.images.size(), "image") + " in " +
                counted(waves.size(), "wave"));

  PipelineResult result;
  for (std::size_t i = 0; i < waves.size(); ++i) {
    const bool stopped = options_.fail_fast && !result.failed.empty();
    if (stopped) {
      // Fail-fast: no later wave starts, and the summary says why.
      for (const auto& name : skip_dependents(pipeline_, waves[i], result)) {
        log::warn(log::kPipeline,
                  "[" + name + "] Skipped: " + std::string(kStoppedEarly));
        result.skipped[name] = kStoppedEarly;
      }
      continue;
    }
    log::info(log::kPipeline,
              "Wave " + std::to_string(i) + ": " + debug_list(waves[i]));
    const Wave wave = skip_dependents(pipeline_, waves[i], result);
    auto outcomes = build_wave(wave, pipeline_, base_dir_, build_runners_,
                               registry_cache_, options_);
    // An interrupt ends the run whatever else failed in the wave.
    const BuildError* interrupted = first_interruption(outcomes);
    if (interrupted != nullptr) {
      return fail(*interrupted);
    }
    // Every outcome of the wave is recorded, also after a failure: the
    // summary shows what was built.
    for (auto& outcome : outcomes) {
      const std::string& name = outcome.name;
      if (!outcome.result) {
        // Not a success either: the image was not built.
        const std::string text =
            "Internal error in build of " + name + ": " + outcome.panic;
        log::error(log::kPipeline, text);
        result.failed[name] = text;
        continue;
      }
      if (*outcome.result) {
        log::info(log::kPipeline, "[" + name + "] Build succeeded: " +
                                      (*outcome.result)->image_id);
        result.succeeded[name] = std::move(**outcome.result);
        continue;
      }
      const std::string text =
          options_.events
              ? without_shown_output(outcome.result->error()).display()
              : outcome.result->error().display();
      log::error(log::kPipeline, "[" + name + "] Build failed: " + text);
      result.failed[name] = text;
    }
  }

  if (options_.push && result.failed.empty()) {
    log::info(log::kPipeline,
              "Pushing " + counted(result.succeeded.size(), "image"));
    image_build::RegistryAccess registry(
        registry_settings(pipeline_, base_dir_));
    std::set<std::string> unreachable;  // each reported once
    for (const auto& [name, built] : result.succeeded) {
      for (const auto& tag : built.tags) {
        const std::string registry_name = buildah::registry_of(tag);
        if (unreachable.contains(registry_name)) {
          result.not_pushed[name].push_back(tag);
          continue;
        }
        buildah::BuildahCommand push = buildah::with_retries("push");
        if (auto options = registry.options_for(tag)) {
          push.args.insert(push.args.end(), options->begin(), options->end());
        }
        const auto pushed = push_runner_->execute_checked(push.arg(tag));
        if (pushed) {
          log::info(log::kPipeline, "[" + name + "] Pushed: " + tag);
          continue;
        }
        if (pushed.error().is<Interrupted>()) {
          return std::unexpected(pushed.error());
        }
        result.not_pushed[name].push_back(tag);
        const std::string error = pushed.error().display();
        if (buildah::is_unreachable(error)) {
          unreachable.insert(registry_name);
          log::error(log::kPipeline,
                     "Registry " + registry_name +
                         " cannot be reached; no more pushes to it: " + error);
        } else {
          log::error(log::kPipeline,
                     "[" + name + "] Failed to push " + tag + ": " + error);
        }
      }
    }
  }
  result.total_time_ms = elapsed_ms(start);
  return result;
}

Result<image_build::ImageBuilder> make_image_builder(
    const KPipeline& pipeline, std::string_view name, const fs::path& base_dir,
    std::shared_ptr<buildah::CommandRunner> runner) {
  const PipelineImage* image = pipeline.find(name);
  if (image == nullptr) {
    return fail(InvalidInstruction{
        "pipeline", "no image '" + std::string(name) + "' in the pipeline"});
  }
  // An absolute context or file replaces the base directory.
  ORVANE_TRY_ASSIGN(auto created, image_build::ImageBuilder::with_executor(
                                      base_dir / image->context, runner));
  image_build::ImageBuilder builder = std::move(created);
  builder = std::move(builder).file(base_dir / image->file);
  for (const auto& tag : image->tags) {
    builder = std::move(builder).tag(substitute_vars(tag, pipeline.vars));
  }
  StringMap args = pipeline.defaults.build_args;
  args.merge(image->build_args);
  builder = std::move(builder).build_args(args);
  const auto& format = image->format ? image->format : pipeline.defaults.format;
  if (format) {
    builder = std::move(builder).format(*format);
  }
  if (image->no_cache.value_or(pipeline.defaults.no_cache)) {
    builder = std::move(builder).no_cache();
  }
  if (image->pull) {
    using image_build::PullPolicy;
    const std::string& p = *image->pull;
    builder = std::move(builder).pull(p == "always"  ? PullPolicy::always
                                      : p == "never" ? PullPolicy::never
                                      : p == "newer" ? PullPolicy::newer
                                                     : PullPolicy::missing);
  }
  if (image->platform) {
    builder = std::move(builder).platform(*image->platform);
  }
  const auto registry = registry_settings(pipeline, base_dir);
  if (!registry.empty()) {
    builder = std::move(builder).registry(registry);
  }
  return builder;
}

}  // namespace orvane_builder::pipeline
