/*
 * Holds the settings of one image build until it runs. create checks the context directory and
 * gets a command runner from a factory. Each chaining setter takes the builder as an rvalue,
 * changes one field of BuildSettings (or the event sender) and returns the builder moved on, so a
 * chain passes one state along. build moves the settings, runner and optional sender into a
 * BuildRun and returns what its run() returns.
 */
#include "builder/image_build/image_builder.hpp"

#include <algorithm>

#include "builder/buildah/executor.hpp"
#include "builder/file_io.hpp"
#include "builder/image_build/build_run.hpp"
#include "builder/kimage/file_kind.hpp"
#include "builder/log.hpp"

namespace orvane_builder::image_build {
namespace {

// Fails with ContextRead and a not-found OsError when the path does not exist. create calls this
// before the factory, so a missing context never triggers buildah discovery.
Result<void> check_context(const std::filesystem::path& context) {
  if (!path_exists(context)) {
    return fail(
        ContextRead{context.string(),
                    OsError::not_found("Build context directory not found")});
  }
  return {};
}

}  // namespace

// The lambda looks for buildah each time it is called, not when the factory is made. A
// BuildahExecutor::create failure is returned through ORVANE_TRY_ASSIGN; otherwise the executor is
// moved into a shared_ptr of the CommandRunner interface.
RunnerFactory default_runner_factory() {
  return []() -> Result<std::shared_ptr<buildah::CommandRunner>> {
    ORVANE_TRY_ASSIGN(auto executor, buildah::BuildahExecutor::create());
    return std::make_shared<buildah::BuildahExecutor>(std::move(executor));
  };
}

// Only the context is set here; every other field keeps BuildSettings' defaults until a setter
// changes it.
ImageBuilder::ImageBuilder(std::filesystem::path context,
                           std::shared_ptr<buildah::CommandRunner> executor)
    : executor_(std::move(executor)) {
  settings_.context = std::move(context);
}

Result<ImageBuilder> ImageBuilder::create(std::filesystem::path context) {
  // Uses default_runner_factory, so this overload always runs buildah discovery.
  return create(std::move(context), default_runner_factory());
}

Result<ImageBuilder> ImageBuilder::create(std::filesystem::path context,
                                          const RunnerFactory& factory) {
  // The span is in scope for the context check, the factory call and the debug line, so their log
  // output falls inside "new".
  log::Span span("new", {{"context", context.string()}});
  ORVANE_TRY_VOID(check_context(context));
  // A factory failure, such as BuildahNotFound, is returned as is and no builder is made.
  ORVANE_TRY_ASSIGN(auto executor, factory());
  log::debug(log::kBuilder,
             "Created ImageBuilder for context: " + context.string());
  return ImageBuilder(std::move(context), std::move(executor));
}

Result<ImageBuilder> ImageBuilder::with_executor(
    std::filesystem::path context,
    std::shared_ptr<buildah::CommandRunner> executor) {
  // The same context check as create, so both entry points reject a missing directory in the same
  // way.
  ORVANE_TRY_VOID(check_context(context));
  return ImageBuilder(std::move(context), std::move(executor));
}

ImageBuilder ImageBuilder::dockerfile(std::filesystem::path path) && {
  settings_.dockerfile = std::move(path);
  return std::move(*this);
}

ImageBuilder ImageBuilder::dockerfile_text(std::string text) && {
  settings_.dockerfile_text = std::move(text);
  return std::move(*this);
}

ImageBuilder ImageBuilder::kimagefile(std::filesystem::path path) && {
  settings_.kimagefile = std::move(path);
  return std::move(*this);
}

ImageBuilder ImageBuilder::file(std::filesystem::path path) && {
  // Only the path's text is inspected; the file is not opened here. Whichever setter is chosen
  // fills only its own field.
  if (kimage::is_kimagefile_path(path.string())) {
    return std::move(*this).kimagefile(std::move(path));
  }
  return std::move(*this).dockerfile(std::move(path));
}

ImageBuilder ImageBuilder::runtime(templates::Runtime runtime) && {
  settings_.runtime = runtime;
  return std::move(*this);
}

ImageBuilder ImageBuilder::tag(std::string tag) && {
  // Tags accumulate: tag("a").tag("b") keeps both, in call order.
  settings_.tags.push_back(std::move(tag));
  return std::move(*this);
}

ImageBuilder ImageBuilder::target(std::string target) && {
  settings_.target = std::move(target);
  return std::move(*this);
}

ImageBuilder ImageBuilder::build_args(const StringMap& args) && {
  settings_.build_args.merge(args);
  return std::move(*this);
}

ImageBuilder ImageBuilder::no_cache() && {
  settings_.no_cache = true;
  return std::move(*this);
}

ImageBuilder ImageBuilder::jobs(std::size_t count) && {
  // A count of 0 is raised to 1, so jobs(0) stores 1 and jobs(4) stores 4.
  settings_.jobs = std::max<std::size_t>(count, 1);
  return std::move(*this);
}

ImageBuilder ImageBuilder::platform(std::string platform) && {
  settings_.platform = std::move(platform);
  return std::move(*this);
}

ImageBuilder ImageBuilder::push() && {
  settings_.push = true;
  return std::move(*this);
}

ImageBuilder ImageBuilder::cache_from(std::string repository) && {
  // Appends, like tag, while cache_to below replaces any earlier value.
  settings_.cache_from.push_back(std::move(repository));
  return std::move(*this);
}

ImageBuilder ImageBuilder::cache_to(std::string repository) && {
  settings_.cache_to = std::move(repository);
  return std::move(*this);
}

ImageBuilder ImageBuilder::format(std::string format) && {
  settings_.format = std::move(format);
  return std::move(*this);
}

ImageBuilder ImageBuilder::secret(std::string id, std::string value) && {
  // insert_or_assign keeps one value per id, the last one given.
  settings_.secrets.insert_or_assign(std::move(id), std::move(value));
  return std::move(*this);
}

ImageBuilder ImageBuilder::ssh_agent(std::string id, std::string socket) && {
  settings_.ssh_agents.insert_or_assign(std::move(id), std::move(socket));
  return std::move(*this);
}

ImageBuilder ImageBuilder::label(std::string key, std::string value) && {
  settings_.labels.set(std::move(key), std::move(value));
  return std::move(*this);
}

ImageBuilder ImageBuilder::annotation(std::string key, std::string value) && {
  settings_.annotations.set(std::move(key), std::move(value));
  return std::move(*this);
}

ImageBuilder ImageBuilder::timestamp(std::int64_t seconds) && {
  settings_.timestamp = seconds;
  return std::move(*this);
}

ImageBuilder ImageBuilder::network(std::string mode) && {
  settings_.network = std::move(mode);
  return std::move(*this);
}

ImageBuilder ImageBuilder::output(OutputTarget target) && {
  settings_.output = std::move(target);
  return std::move(*this);
}

ImageBuilder ImageBuilder::registry(RegistrySettings registry) && {
  settings_.registry = std::move(registry);
  return std::move(*this);
}

ImageBuilder ImageBuilder::pull(PullPolicy policy) && {
  settings_.pull = policy;
  return std::move(*this);
}

ImageBuilder ImageBuilder::named_context(std::string name,
                                         NamedContext context) && {
  // A second context with the same name replaces the first.
  settings_.named_contexts.insert_or_assign(std::move(name),
                                            std::move(context));
  return std::move(*this);
}

ImageBuilder ImageBuilder::with_events(EventSender sender) && {
  event_tx_ = std::move(sender);
  return std::move(*this);
}

// After this call the builder's settings, executor and event sender have all been moved out; only
// the returned result holds what the build produced.
Result<BuildResult> ImageBuilder::build() && {
  // Everything moves into the run, so the sender dies with it.
  BuildRun run(std::move(settings_), std::move(executor_),
               std::move(event_tx_));
  return run.run();
}

}  // namespace orvane_builder::image_build
