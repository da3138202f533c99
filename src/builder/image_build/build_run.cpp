#include "builder/image_build/build_run.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "builder/buildah/masking_runner.hpp"
#include "builder/buildah/registry.hpp"
#include "builder/buildah/storage_lock.hpp"
#include "builder/dockerfile/dockerfile_text.hpp"
#include "builder/image_build/build_id.hpp"
#include "builder/image_build/config_batch.hpp"
#include "builder/image_build/context_copy.hpp"
#include "builder/image_build/context_source.hpp"
#include "builder/image_build/heredoc_files.hpp"
#include "builder/image_build/mount_targets.hpp"
#include "builder/image_build/onbuild.hpp"
#include "builder/image_build/platform.hpp"
#include "builder/image_build/run_user.hpp"
#include "builder/image_build/secret_args.hpp"
#include "builder/image_build/source.hpp"
#include "builder/image_build/stage_graph.hpp"
#include "builder/image_build/stage_names.hpp"
#include "builder/image_build/state_config.hpp"
#include "builder/image_build/step_mounts.hpp"
#include "builder/image_build/translate.hpp"
#include "builder/image_build/variables.hpp"
#include "builder/image_build/volume_snapshot.hpp"
#include "builder/log.hpp"
#include "builder/text.hpp"

namespace orvane_builder::image_build {

using layer_cache::cache_image_name;
namespace {

namespace df = dockerfile;
using buildah::BuildahCommand;
using buildah::UniqueFd;
using Clock = std::chrono::steady_clock;

// Stands for the working container in the commands that keys are made of,
// which must not depend on the container's name.
constexpr std::string_view kKeyContainer = "<container>";

std::string trimmed(std::string_view text) {
  return std::string(text::trim_ascii(text));
}

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                               start);
}

// Lines a failed `buildah run` adds to the command's own output.
bool is_buildah_run_noise(std::string_view line) {
  return line.starts_with("subprocess exited with status ") ||
         line.starts_with("Error: exit status ") ||
         line.starts_with("error running container: ");
}

// The content digest `buildah copy` prints: 64 hexadecimal digits.
bool is_digest_line(std::string_view line) {
  line = text::trim_ascii(line);
  return line.size() == 64 &&
         std::ranges::all_of(line, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// How many of a failed RUN's last output lines its error shows.
constexpr std::size_t kRunTailLines = 10;

// Image names must be lower case; stage names need not be.
std::string stage_image_name(const std::string& build_id,
                             const df::Stage& stage) {
  return "orvane-build-" + build_id + "-stage-" +
         text::to_lower_ascii(stage.identifier());
}

// The instruction as the displays show it, as Dockerfile text: a secret
// mount's id names the secret, so it is not shown, nor is a secret value.
// `structural`: the model's own form, for debug logs.
std::string shown_text(const df::Instruction& instruction,
                       const std::vector<std::string>& secrets,
                       bool structural = false) {
  const auto text = [structural](const df::Instruction& shown) {
    return structural ? shown.debug_text() : df::to_dockerfile_text(shown);
  };
  const auto* run = std::get_if<df::RunInstruction>(&instruction.value);
  if (run == nullptr) {
    return buildah::mask_secrets(text(instruction), secrets);
  }
  df::RunInstruction copy = *run;
  for (auto& mount : copy.mounts) {
    if (auto* secret = std::get_if<df::RunMount::Secret>(&mount.value)) {
      secret->id = "****";
    }
  }
  return buildah::mask_secrets(text(df::Instruction{std::move(copy)}), secrets);
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// buildah from's words for a pull policy.
std::string pull_option(PullPolicy policy) {
  switch (policy) {
    case PullPolicy::always:
      return "--pull=always";
    case PullPolicy::never:
      return "--pull=never";
    case PullPolicy::newer:
      return "--pull=true";  // "if newer or not present"
    case PullPolicy::missing:
      break;
  }
  return "--pull=false";  // "only if not present", buildah's own default
}

// How the keys of steps that read a stage name it when its chain of keys is
// complete: by what decides its files, not by an image or container that
// differs from build to build. Never a valid image or container name.
std::string key_name(std::string_view key) {
  return "<stage " + std::string(key) + ">";
}

// The state a stage starts from on `config`; `add_path` tells whether the
// default PATH was added.
StageState start_state(const ImageConfig& config, bool& add_path) {
  StageState start;
  start.config = config;
  add_path = !start.config.env.contains("PATH");
  if (add_path) {
    // As buildah bud does for a base that defines no PATH.
    start.config.env.set("PATH", std::string(kDefaultPath));
  }
  return start;
}

// Whether the image of `stage` keeps ONBUILD triggers of its own (only the
// Docker format does), which a stage built FROM it runs first.
bool keeps_triggers(const df::Stage& stage) {
  return std::any_of(stage.instructions.begin(), stage.instructions.end(),
                     [](const df::Instruction& instruction) {
                       const auto* onbuild =
                           instruction.get_if<df::OnbuildInstruction>();
                       return onbuild != nullptr && onbuild->instruction;
                     });
}

// The final image's labels and annotations as one config command; nullopt
// when there are none.
std::optional<BuildahCommand> final_config(const BuildSettings& settings,
                                           const std::string& container) {
  if (settings.labels.empty() && settings.annotations.empty()) {
    return std::nullopt;
  }
  BuildahCommand command("config");
  for (const auto& [key, value] : settings.labels) {
    command.arg("--label").arg(key + "=" + value);
  }
  for (const auto& [key, value] : settings.annotations) {
    command.arg("--annotation").arg(key + "=" + value);
  }
  command.arg(container);
  return command;
}

// What the cache keys of a stage must hold besides its steps: the commit
// dates, and for the last stage the labels and annotations added to it.
std::string commit_extras(const BuildSettings& settings, bool last) {
  // Images committed before the build wrote history have none.
  std::string out = "history 1\n";
  if (settings.timestamp) {
    out += "timestamp " + std::to_string(*settings.timestamp) + "\n";
  }
  if (last) {
    if (auto config = final_config(settings, std::string(kKeyContainer))) {
      out += config->to_command_string();
    }
  }
  return out;
}

// What no printed command, output line or event may show.
std::vector<std::string> masked_values(const BuildSettings& settings) {
  auto out = secret_arg_values(settings.build_args);
  if (const auto password = RegistryAccess(settings.registry).password()) {
    out.push_back(*password);
  }
  for (const auto& [id, value] : settings.secrets) {
    // A value of a character or two would mask half of every line.
    if (value.size() >= kShortestMaskedSecret) {
      out.push_back(value);
    }
    // A file's value usually ends in a line break that output lines lack.
    const auto line = text::trim_ascii(value);
    if (line.size() >= kShortestMaskedSecret && line.size() != value.size()) {
      out.emplace_back(line);
    }
  }
  return out;
}

// The build's own stop switch, when stages may run at once. Without an
// eventfd the stages simply run to their end.
std::shared_ptr<buildah::Cancellation> stop_switch(std::size_t jobs) {
  if (jobs <= 1) {
    return nullptr;
  }
  auto created = buildah::Cancellation::create();
  if (!created) {
    log::debug(log::kBuilder, "No stop switch for concurrent stages: " +
                                  created.error().display());
    return nullptr;
  }
  return std::move(*created);
}

std::shared_ptr<buildah::CommandRunner> build_runner(
    const std::shared_ptr<buildah::CommandRunner>& given,
    const std::vector<std::string>& secrets,
    const std::shared_ptr<buildah::Cancellation>& stop) {
  std::shared_ptr<buildah::CommandRunner> runner =
      secrets.empty() ? given
                      : std::make_shared<buildah::MaskingRunner>(given, secrets);
  if (stop) {
    if (auto stoppable = runner->stopped_by(stop)) {
      return stoppable;
    }
  }
  return runner;
}

}  // namespace

BuildRun::BuildRun(BuildSettings settings,
                   std::shared_ptr<buildah::CommandRunner> runner,
                   std::optional<EventSender> events, SourceLoader loader)
    : settings_(std::move(settings)),
      secrets_(masked_values(settings_)),
      stop_(stop_switch(settings_.jobs)),
      runner_(build_runner(runner, secrets_, stop_)),
      cleanup_runner_(runner_->without_cancellation()),
      events_(std::move(events)),
      loader_(loader ? std::move(loader) : SourceLoader(load_source)),
      registry_(settings_.registry),
      bases_(runner_, settings_.format, settings_.pull, scope_),
      cache_(runner_, runner, settings_.format,
             [this](const std::string& name) -> std::optional<std::string> {
               const auto local = bases_.inspect_local(name);
               if (!local || !local->config) {
                 return std::nullopt;
               }
               return local->id;
             }) {
  if (!cleanup_runner_) {
    cleanup_runner_ = runner_;
  }
  if (!settings_.cache_from.empty() || settings_.cache_to) {
    registry_cache_ = std::make_shared<layer_cache::RegistryCache>(
        runner_, settings_.cache_from, settings_.cache_to, runner);
    cache_.set_registry_cache(registry_cache_);
  }
}

void BuildRun::emit_started(StageRun& run, std::size_t index,
                            const df::Instruction& instruction) {
  if (log::enabled(log::kBuilder, log::Level::debug)) {
    log::debug(log::kBuilder, "Step " + std::to_string(index + 1) + ": " +
                                  shown_text(instruction, secrets_, true));
  }
  run.step_started = Clock::now();
  emit(InstructionStarted{run.position, index,
                          shown_text(instruction, secrets_), stage_count_,
                          run.stage.instructions.size()});
}

void BuildRun::emit_complete(const StageRun& run, std::size_t index,
                             bool cached) {
  const auto ms =
      cached ? 0 : std::max<std::int64_t>(since(run.step_started).count(), 0);
  emit(InstructionComplete{run.position, index, cached,
                           static_cast<std::uint64_t>(ms)});
}

void BuildRun::emit(BuildEvent event) {
  if (events_) {
    events_->send(std::move(event));  // a vanished receiver is fine
  }
}

Result<BuildResult> BuildRun::run() {
  log::Span span("build", {{"context", settings_.context.string()}});
  build_id_ = next_build_id();
  storage_ = std::async(std::launch::async, [runner = runner_] {
    auto records = runner->lock_directory();
    return StoragePlaces{std::move(records), runner->storage_root()};
  });
  resources_.emplace(runner_, cleanup_runner_);
  auto result = run_build();
  if (storage_.valid()) {
    storage_.wait();  // a build that failed early made nothing
  }
  {
    const std::lock_guard lock(seeded_mutex_);
    seeded_caches_.clear();
  }
  temp_root_.reset();  // before the record goes
  resources_.reset();  // on failure, removes what the build made
  return result;
}

void BuildRun::open_record() {
  if (!storage_.valid()) {
    return;
  }
  const StoragePlaces places = storage_.get();
  // What builds killed outright on this storage left behind goes first.
  const auto dead =
      remove_dead_builds(*cleanup_runner_, places.records, places.graph_root);
  if (std::ranges::any_of(
          dead, [](const DeadBuild& build) { return !build.images.empty(); })) {
    cache_.relist();  // listed while their images went
  }
  resources_->keep_record(places.records, places.graph_root, build_id_);
  // The build's files on the host (here-documents, copies for mounts) go
  // under one directory in the record, so a killed build's are found too.
  if (auto root = make_temp_directory("orvane-build-" + build_id_)) {
    temp_root_.emplace(*root);
    resources_->add_directory(*root);
    empty_dir_.set_parent(*root);
  } else {
    log::debug(log::kBuilder, "No directory of the build's own: " +
                                  root.error().message);
  }
}

Result<BuildResult> BuildRun::run_build() {
  start_ = Clock::now();
  log::info(log::kBuilder,
            "Starting build in context: " + settings_.context.string() +
                " (build_id: " + build_id_ + ")");

  // Before anything is loaded or made: a nested build would run first.
  if (settings_.platform && !parse_platform(*settings_.platform)) {
    return fail(InvalidInstruction{
        "--platform", "'" + *settings_.platform +
                          "' is not a platform: expected os/arch[/variant]"});
  }
  ORVANE_TRY_ASSIGN(df::Dockerfile file, loader_(settings_, runner_));
  ORVANE_TRY_VOID(expand_stage_names(file, settings_.build_args));
  log::debug(log::kBuilder, "Parsed Dockerfile with " +
                                std::to_string(file.stages.size()) + " stages");

  ORVANE_TRY_VOID(prepare_scope(file));
  ORVANE_TRY_ASSIGN(const StageGraph graph,
                    plan_stages(file, settings_.target,
                                scope_.global_args.values(), scope_.escape));
  const auto count = static_cast<std::size_t>(
      std::count(graph.needed.begin(), graph.needed.end(), true));
  log::debug(log::kBuilder, "Building " + std::to_string(count) + " stages");

  const auto unused =
      unconsumed_build_args(file, settings_.build_args, graph.needed);
  if (!unused.empty()) {
    std::string names;
    for (const auto& name : unused) {
      names += (names.empty() ? "" : " ") + name;
    }
    log::warn(log::kBuilder,
              "One or more build args were not consumed: [" + names + "]");
  }
  // Stage events count the stages built, so the displays show no gaps.
  stage_count_ = count;
  for (std::size_t i = 0; i < file.stages.size(); ++i) {
    if (!graph.needed[i]) {
      log::info(log::kBuilder,
                "Skipping stage '" + file.stages[i].identifier() +
                    "': not needed for target '" +
                    file.stages[graph.target].identifier() + "'");
    }
  }
  // The bases' inspects and the image listing the cache lookups need run
  // while the storage is asked about; what the inspects find is kept.
  std::vector<std::future<void>> lookups;
  for (std::size_t i = 0; i < file.stages.size(); ++i) {
    if (graph.needed[i] && !graph.on_stage[i]) {
      lookups.push_back(std::async(
          std::launch::async,
          [this, &stage = file.stages[i]] { (void)bases_.resolve(stage); }));
    }
  }
  bool steps = false;
  for (std::size_t i = 0; i < file.stages.size(); ++i) {
    steps = steps || (graph.needed[i] && !file.stages[i].instructions.empty());
  }
  if (cache_enabled() && steps) {
    cache_.prefetch_index();
  }
  open_record();
  for (auto& lookup : lookups) {
    lookup.wait();  // a base's later lookups then find what it found
  }
  if (cache_enabled()) {
    plan_keys(file, graph);
  }
  if (stop_ && count > 1) {
    at_once_ = true;
    ORVANE_TRY_VOID(build_at_once(file, graph));
  } else {
    std::size_t position = 0;
    for (std::size_t i = 0; i < file.stages.size(); ++i) {
      if (graph.needed[i]) {
        StageRun run = stage_run(file, graph, i, position++);
        ORVANE_TRY_VOID(build_stage(run));
      }
    }
  }
  return finish();
}

BuildRun::StageRun BuildRun::stage_run(const df::Dockerfile& file,
                                       const StageGraph& graph,
                                       std::size_t index,
                                       std::size_t position) const {
  StageRun run{file.stages[index], position, index == graph.target,
               graph.needs_image[index], graph.copied_from[index], scope_,
               {}};
  run.scope.stage_images = bases_.stage_images(index);
  run.covered = index < covered_.size() && covered_[index];
  return run;
}

void BuildRun::plan_keys(const df::Dockerfile& file, const StageGraph& graph) {
  const std::size_t total = file.stages.size();
  planned_.assign(total, std::nullopt);
  covered_.assign(total, false);
  bases_resolved_.assign(total, std::nullopt);
  if (total == 0) {
    return;
  }
  const auto complete = [&](std::size_t index) {
    return planned_[index] && planned_[index]->keys.keys.size() >
                                  file.stages[index].instructions.size();
  };
  // A stage whose inputs all have key names can be keyed now, on a local
  // image or FROM such a stage; one on a pulled image or with triggers is
  // keyed when it is built.
  for (std::size_t i = 0; i < total; ++i) {
    const auto& from = graph.base_stage[i];
    if (!graph.needed[i] || (graph.on_stage[i] && !from) ||
        !std::all_of(graph.inputs[i].begin(), graph.inputs[i].end(),
                     complete)) {
      continue;
    }
    std::string base_id;
    ImageConfig config;
    if (from) {
      const df::Stage& base = file.stages[*from];
      if (settings_.format == "docker" && keeps_triggers(base)) {
        continue;
      }
      const std::size_t end = base.instructions.size();
      base_id = key_name(planned_[*from]->keys.keys[end]);
      config = planned_[*from]->keys.states[end].config;
      if (settings_.format != "docker") {
        config.shell.clear();  // as the committed image has it
      }
    } else {
      const auto& base =
          bases_resolved_[i].emplace(bases_.resolve(file.stages[i]));
      if (!base || !base->config || !base->id ||
          !base->triggers.texts.empty()) {
        continue;  // an error shows when the stage is built
      }
      base_id = *base->id;
      config = *base->config;
    }
    StageRun run = stage_run(file, graph, i, 0);
    bool add_path = false;
    const StageState start = start_state(config, add_path);
    planned_[i] = PlannedKeys{stage_keys(run, start, base_id)};
  }

  // Which stage each key name stands for; identical stages share one.
  std::map<std::string, std::vector<std::size_t>> named;
  for (std::size_t i = 0; i < total; ++i) {
    if (complete(i)) {
      const auto& keys = planned_[i]->keys.keys;
      named[key_name(keys[file.stages[i].instructions.size()])].push_back(i);
    }
  }
  // From the target down: a stage the cache holds whole needs none of its
  // inputs, and one that resumes needs only what its remaining steps read.
  std::vector<bool> wanted(total, false);
  wanted[graph.target] = true;
  for (std::size_t i = graph.target + 1; i-- > 0;) {
    if (!graph.needed[i] || !wanted[i]) {
      continue;
    }
    auto& planned = planned_[i];
    const std::size_t count = file.stages[i].instructions.size();
    if (planned) {
      look_up(file.stages[i], *planned);
    }
    if (!planned || planned->keys.keys.size() <= count) {
      for (const std::size_t input : graph.inputs[i]) {
        wanted[input] = true;
      }
      continue;
    }
    if (!planned->cached && graph.base_stage[i]) {
      wanted[*graph.base_stage[i]] = true;
    }
    for (std::size_t j = planned->cached.value_or(0); j < count; ++j) {
      for (const auto& read : planned->keys.reads[j]) {
        if (const auto found = named.find(read); found != named.end()) {
          for (const std::size_t input : found->second) {
            wanted[input] = true;
          }
        }
      }
    }
  }
  for (std::size_t i = 0; i < total; ++i) {
    covered_[i] = graph.needed[i] && !wanted[i];
  }
}

void BuildRun::look_up(const df::Stage& stage, PlannedKeys& planned) {
  const std::lock_guard lock(cache_mutex_);
  planned.looked_up = true;
  planned.cached = cache_.cached_prefix(
      planned.keys.keys, stage.instructions.size(), cache_.resume_limit(stage));
  if (planned.cached) {
    planned.cached_image = *cache_.find(planned.keys.keys[*planned.cached]);
  }
}

Result<void> BuildRun::build_at_once(const df::Dockerfile& file,
                                     const StageGraph& graph) {
  const std::size_t total = file.stages.size();
  std::vector<std::size_t> positions(total, 0);
  std::size_t needed = 0;
  for (std::size_t i = 0; i < total; ++i) {
    if (graph.needed[i]) {
      positions[i] = needed++;
    }
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<bool> started(total, false);
  std::vector<bool> done(total, false);
  std::size_t running = 0;
  std::size_t finished = 0;
  std::optional<BuildError> failure;

  {
    const std::lock_guard lock(progress_mutex_);
    has_container_.assign(total, false);
  }
  // The first failure is the build's: it stops the other stages, whose
  // "interrupted" is only its echo.
  const auto ended = [&](std::size_t i, Result<void> result) {
    container_made(i);
    const std::lock_guard lock(mutex);
    --running;
    if (result) {
      done[i] = true;
      ++finished;
    } else if (!failure) {
      failure = std::move(result).error();
      stop_->cancel(SIGTERM);
    }
    changed.notify_all();
  };
  const auto ready = [&](std::size_t i) {
    if (!graph.needed[i] || started[i]) {
      return false;
    }
    return std::all_of(graph.inputs[i].begin(), graph.inputs[i].end(),
                       [&](std::size_t input) { return done[input]; });
  };

  // Made on a thread of its own while the stages the target reads run; the
  // target starts last, so it is joined before the target begins.
  std::optional<std::string> early;
  std::jthread early_maker;
  if (target_made_early(graph)) {
    early_maker = std::jthread([this, &early, &graph,
                                &stage = file.stages[graph.target]] {
      try {
        {
          std::unique_lock lock(progress_mutex_);
          progressed_.wait(lock, [&] {
            return stop_->cancelled() ||
                   std::all_of(graph.inputs[graph.target].begin(),
                               graph.inputs[graph.target].end(),
                               [&](std::size_t i) { return has_container_[i]; });
          });
        }
        early = make_target_container(stage);
      } catch (const std::exception& e) {
        log::debug(log::kBuilder,
                   std::string("No early container: ") + e.what());
      }
    });
  }

  std::vector<std::jthread> threads;
  threads.reserve(needed);
  std::unique_lock lock(mutex);
  while (!(failure || finished == needed) || running > 0) {
    // Stages start in Dockerfile order when more are ready than may run.
    for (std::size_t i = 0;
         i < total && !failure && running < settings_.jobs; ++i) {
      if (!ready(i)) {
        continue;
      }
      StageRun run = stage_run(file, graph, i, positions[i]);
      if (i == graph.target && early_maker.joinable()) {
        // Every other stage is done: the target reads them all.
        early_maker.join();
        run.early_container = std::move(early);
      }
      started[i] = true;
      ++running;
      try {
        threads.emplace_back([this, &ended, i, run = std::move(run)]() mutable {
          Result<void> result;
          try {
            result = build_stage(run);
          } catch (const std::exception& e) {
            result = fail(IoError{OsError{0, e.what()}});
          }
          ended(i, std::move(result));
        });
      } catch (const std::system_error& e) {
        --running;
        failure = BuildError(IoError{OsError{e.code().value(), e.what()}});
        stop_->cancel(SIGTERM);
        container_made(i);  // never will: the early one need not wait
      }
    }
    if (running == 0 && !failure && finished < needed) {
      // Inputs always come earlier, so this cannot happen; never wait for
      // nothing.
      failure = BuildError(
          InvalidInstruction{"build", "no stage is ready to build"});
    }
    if (running > 0) {
      changed.wait(lock);
    }
  }
  lock.unlock();
  threads.clear();  // joins them: each has reported its end already
  if (early_maker.joinable()) {
    for (std::size_t i = 0; i < total; ++i) {
      container_made(i);  // whatever it still waits for will not come
    }
    early_maker.join();  // what it made is held by the resources
  }
  if (failure) {
    return std::unexpected(std::move(*failure));
  }
  return {};
}

void BuildRun::container_made(std::size_t index) {
  {
    const std::lock_guard lock(progress_mutex_);
    if (index < has_container_.size()) {
      has_container_[index] = true;
    }
  }
  progressed_.notify_all();
}

bool BuildRun::target_made_early(const StageGraph& graph) const {
  const std::size_t target = graph.target;
  if (graph.inputs[target].empty() || graph.on_stage[target] ||
      (target < covered_.size() && covered_[target])) {
    return false;
  }
  if (!cache_enabled()) {
    return true;
  }
  // Only a stage whose lookup is done and missed starts from its base.
  const auto& planned =
      target < planned_.size() ? planned_[target] : std::nullopt;
  return planned && planned->looked_up && !planned->cached;
}

std::optional<std::string> BuildRun::make_target_container(
    const df::Stage& stage) {
  // Read only: the stage's own thread starts after this one is joined.
  const auto& known = stage.index < bases_resolved_.size()
                          ? bases_resolved_[stage.index]
                          : std::nullopt;
  const Result<StageBase> base = known ? *known : bases_.resolve(stage);
  if (!base || !base->config || !base->triggers.texts.empty()) {
    return std::nullopt;  // the stage finds out itself, and reports it
  }
  auto made = create_container(stage, base->reference, base->by_name,
                               base->platform);
  if (!made) {
    log::debug(log::kBuilder, "No early container for stage " +
                                  stage.identifier() + ": " +
                                  made.error().display());
    return std::nullopt;
  }
  // Its copies write into its mounted root: mounted now, off the path.
  if (std::ranges::any_of(stage.instructions, [](const df::Instruction& i) {
        return i.get_if<df::CopyInstruction>() != nullptr;
      })) {
    (void)resources_->container_root(*made);
  }
  return std::move(*made);
}

Result<void> BuildRun::prepare_scope(const df::Dockerfile& file) {
  std::error_code ec;
  auto context = std::filesystem::canonical(settings_.context, ec);
  if (ec) {
    return fail(ContextRead{settings_.context.string(),
                            OsError::from_errno(ec.value())});
  }
  scope_.context = std::move(context);
  scope_.ignore_file =
      find_ignore_file(scope_.context, dockerfile_path(settings_));
  scope_.build_args = settings_.build_args;
  scope_.empty_dir = &empty_dir_;
  scope_.escape = file.escape;
  scope_.network = settings_.network;
  scope_.named_contexts = settings_.named_contexts;
  // Another platform than the host's: its base images must be local.
  std::optional<Platform> target;
  if (settings_.platform && !host_builds(*settings_.platform)) {
    target = parse_platform(*settings_.platform);
  }
  ORVANE_TRY_ASSIGN(scope_.global_args,
                    ArgScope::global(file.global_args, settings_.build_args,
                                     scope_.escape, std::move(target)));
  if (cache_enabled()) {
    cache_.set_context(scope_.context, scope_.escape, scope_.ignore_file);
    cache_.set_outside_images_pulled(settings_.pull == PullPolicy::always ||
                                     settings_.pull == PullPolicy::newer);
  }
  return {};
}

Result<void> BuildRun::pull_outside_image(const std::string& name) {
  const std::lock_guard lock(pull_mutex_);
  if (!pulled_outside_.insert(name).second || is_local_name(name)) {
    return {};
  }
  const PullPolicy policy = settings_.pull;
  if (policy == PullPolicy::missing || policy == PullPolicy::never) {
    ORVANE_TRY_ASSIGN(const auto local, bases_.inspect_local(name));
    if (local.config) {
      return {};
    }
    if (policy == PullPolicy::never) {
      return fail(InvalidInstruction{
          "COPY", "image '" + name +
                      "' is not in local storage and --pull=never forbids "
                      "pulling it"});
    }
    if (settings_.registry.empty()) {
      return {};  // buildah pulls it itself
    }
  }
  BuildahCommand pull("pull");
  pull.arg("--quiet").arg(policy == PullPolicy::missing ? "--policy=missing"
                                                        : "--policy=always");
  ORVANE_TRY_ASSIGN(const auto command,
                    with_registry(std::move(pull.arg(name)), name));
  ORVANE_TRY_VOID(runner_->execute_checked(command));
  bases_.forget(name);
  return {};
}

Result<BuildahCommand> BuildRun::with_registry(BuildahCommand command,
                                              const std::string& reference) {
  if (reference == "scratch") {
    return command;
  }
  std::unique_lock lock(registry_mutex_);
  ORVANE_TRY_ASSIGN(const auto options, registry_.options_for(reference));
  lock.unlock();
  command.args.insert(command.args.begin() + 1, options.begin(), options.end());
  return command;
}

Result<std::string> BuildRun::create_container(
    const df::Stage& stage, const std::string& image, bool by_name,
    const std::optional<std::string>& platform) {
  std::vector<std::string> options;
  if (platform) {
    // The image is local: another platform is never pulled.
    options.push_back("--platform");
    options.push_back(*platform);
    if (image != "scratch") {
      options.emplace_back("--pull=never");
    }
  } else if (by_name && image != "scratch") {
    // buildah's own default asks the registry for a newer image; missing
    // means local first. Local-only names are never pulled.
    if (!is_local_name(image)) {
      options.push_back(pull_option(settings_.pull));
    } else if (settings_.pull != PullPolicy::missing) {
      options.emplace_back("--pull=never");
    }
  }
  ORVANE_TRY_ASSIGN(const auto with_options,
                    with_registry(BuildahCommand("from"), image));
  options.insert(options.begin(), with_options.args.begin() + 1,
                 with_options.args.end());
  ORVANE_TRY_ASSIGN(std::string container,
                    resources_->create_container(
                        image, settings_.format.value_or("oci"), options));
  {
    // buildah may give a new container the name of one already gone.
    const std::lock_guard lock(history_mutex_);
    history_.erase(container);
    last_lines_.erase(container);
  }
  log::debug(log::kBuilder, "Created container " + container + " for stage " +
                                stage.identifier() + " (base: " + image + ")");
  return container;
}

std::string BuildRun::shown_base(const df::Stage& stage) const {
  if (stage.shown_base) {
    return *stage.shown_base;
  }
  const std::string written = stage.base_image.to_string();
  if (!std::holds_alternative<df::ImageRef::Registry>(stage.base_image.value)) {
    return written;
  }
  auto expanded =
      expand_word(written, scope_.global_args.values(), scope_.escape);
  return expanded ? *expanded : written;
}

Result<void> BuildRun::build_stage(StageRun& run) {
  if (run.covered) {
    log::debug(log::kBuilder, "Stage " + run.stage.identifier() +
                                  " is not needed: what reads it is cached");
    emit(StageStarted{run.position, run.stage.name, shown_base(run.stage),
                      stage_count_, run.stage.instructions.size()});
    emit_cached(run, run.stage.instructions.size());
    emit(StageComplete{run.position});
    return {};
  }
  const std::size_t index = run.stage.index;
  if (index < planned_.size() && planned_[index] && planned_[index]->cached &&
      !bases_resolved_[index]) {
    // Built FROM an earlier stage and resumed from the cache: that stage
    // may not be built at all, and its keys and states say what it gave.
    return build_stage_on(run, StageBase{"", ImageConfig{}, std::nullopt});
  }
  auto resolved = index < bases_resolved_.size() && bases_resolved_[index]
                      ? std::move(*bases_resolved_[index])
                      : bases_.resolve(run.stage);
  if (resolved && !resolved->config) {
    resolved = pulled_base(*resolved);
  }
  if (resolved && !resolved->triggers.texts.empty()) {
    // The base's ONBUILD triggers are this stage's first steps.
    auto triggers = parse_triggers(resolved->triggers.texts,
                                   shown_base(run.stage));
    if (!triggers) {
      resolved = std::unexpected(std::move(triggers).error());
    } else {
      df::Stage triggered = run.stage;
      triggered.instructions.insert(triggered.instructions.begin(),
                                    triggers->begin(), triggers->end());
      StageRun inner{triggered, run.position, run.last, run.needs_image,
                     run.copied_from, std::move(run.scope), {}};
      return build_stage_on(inner, std::move(*resolved));
    }
  }
  if (!resolved) {
    emit(StageStarted{run.position, run.stage.name, shown_base(run.stage),
                      stage_count_, run.stage.instructions.size()});
    return std::unexpected(placed(std::move(resolved).error(), run.stage));
  }
  return build_stage_on(run, std::move(*resolved));
}

Result<StageBase> BuildRun::pulled_base(const StageBase& base) {
  // Pulled first and then used as a local image: `buildah from` of an image
  // not yet here runs its ONBUILD triggers itself, wrongly (no shell, COPY
  // from its own directory), and leaves its container behind when one
  // fails.
  BuildahCommand pull("pull");
  pull.arg("--quiet").arg(settings_.pull == PullPolicy::missing
                              ? "--policy=missing"
                              : "--policy=always");
  ORVANE_TRY_ASSIGN(
      const auto command,
      with_registry(std::move(pull.arg(base.reference)), base.reference));
  ORVANE_TRY_VOID(runner_->execute_checked(command));
  bases_.forget(base.reference);
  ORVANE_TRY_ASSIGN(StageBase local, bases_.inspect_local(base.reference));
  if (!local.config || !local.id) {
    return fail(InvalidInstruction{
        "FROM", "image '" + base.reference + "' is gone after its pull"});
  }
  // By its ID: `buildah from` of the name would ask the registry again, and
  // another build may move the name meanwhile.
  local.reference = *local.id;
  local.by_name = false;
  return local;
}

Result<std::string> BuildRun::trigger_free_copy(const StageRun& run,
                                                const StageBase& base) {
  // An OCI image holds no triggers; the copy shares the base's layers.
  const std::string name = "localhost/orvane-build-" + build_id_ +
                           "-onbuild-" + std::to_string(run.stage.index);
  resources_->will_commit(name);
  const auto copied = runner_->execute_checked(
      BuildahCommand("push")
          .arg("--quiet")
          .arg("--format")
          .arg("oci")
          .arg(base.id.value_or(base.reference))
          .arg("containers-storage:" + name));
  // Removed at clean-up, after the container made from it.
  resources_->add_intermediate_image(name);
  if (!copied) {
    return std::unexpected(copied.error());
  }
  return name;
}

Result<void> BuildRun::build_stage_on(StageRun& run, StageBase base) {
  const df::Stage& stage = run.stage;
  const std::size_t position = run.position;
  const bool last = run.last;
  emit(StageStarted{position, stage.name, shown_base(stage), stage_count_,
                    stage.instructions.size()});

  bool add_path = false;
  StageState start = start_state(*base.config, add_path);

  // Keyed before the build when it could be; a stage with triggers is
  // keyed with them here.
  const bool planned = base.triggers.texts.empty() &&
                       stage.index < planned_.size() &&
                       planned_[stage.index].has_value();
  PlannedKeys own;
  if (!planned && cache_enabled() && base.id) {
    own.keys = stage_keys(run, start, *base.id);
  }
  PlannedKeys& lookup = planned ? *planned_[stage.index] : own;
  if (!lookup.looked_up) {
    look_up(stage, lookup);
  }
  const StageKeys& keys = lookup.keys;
  const std::size_t count = stage.instructions.size();
  const std::optional<std::size_t> cached = lookup.cached;
  const std::string cached_image = lookup.cached_image;
  // Made ahead from the base, unless the cache serves the stage.
  std::optional<std::string> early = std::move(run.early_container);
  if (early && cached) {
    resources_->remove_container(*early);
    early.reset();
  }

  if (cached && *cached == count) {
    const std::string& image = cached_image;
    log::debug(log::kBuilder, "Stage " + stage.identifier() +
                                  " comes whole from the cache: " + image);
    emit_cached(run, count);
    if (last) {
      final_image_ = image;
    } else {
      bases_.record(stage, image, keys.states[count].image_config());
    }
    emit(StageComplete{position});
    return {};
  }

  StageState state;
  std::vector<BuildahCommand> prelude;
  std::size_t first = 0;
  if (cached) {
    const std::string& image = cached_image;
    log::debug(log::kBuilder, "Stage " + stage.identifier() + " resumes at " +
                                  "instruction " + std::to_string(*cached) +
                                  " from the cache: " + image);
    ORVANE_TRY_ASSIGN(std::string created,
                      create_container(stage, image, false, base.platform));
    first = *cached;
    state = keys.states[first];
    state.container = std::move(created);
    container_made(stage.index);
    emit_cached(run, first);
  } else {
    const bool triggered = !base.triggers.texts.empty();
    const auto from_base = [&]() -> Result<std::string> {
      if (triggered) {
        ORVANE_TRY_ASSIGN(const std::string copy, trigger_free_copy(run, base));
        return create_container(stage, copy, false, base.platform);
      }
      return create_container(stage, base.reference, base.by_name,
                              base.platform);
    };
    auto created = early ? Result<std::string>(std::move(*early)) : from_base();
    if (!created) {
      return std::unexpected(placed(std::move(created).error(), stage));
    }
    state = std::move(start);
    state.container = std::move(*created);
    container_made(stage.index);
    if (triggered && settings_.format == "docker") {
      // Only the Docker format keeps what the copy lost; one config call.
      ConfigBatch restore(state.container);
      for (const auto& setting : base.triggers.restore) {
        restore.add(translate(state.container, setting));
      }
      if (auto merged = restore.config_command()) {
        prelude.push_back(std::move(*merged));
      }
    }
    if (add_path) {
      df::EnvInstruction path;
      path.vars.set("PATH", std::string(kDefaultPath));
      for (auto& command : translate(state.container, df::Instruction{path})) {
        prelude.push_back(std::move(command));
      }
    }
  }
  // A volume of the base that runs through a link would fail buildah run:
  // it is held out of the container as the stage's own are. A container
  // resumed from the cache has the stage's own ones configured too.
  std::vector<std::string> held;
  if (!state.config.volumes.empty()) {
    if (const auto root = resources_->container_root(state.container)) {
      for (const auto& volume : state.config.volumes) {
        if (runs_through_link(*root, volume)) {
          held.push_back(volume);
        }
      }
    }
  }
  for (const auto& volume : held) {
    if (std::find(state.volumes.begin(), state.volumes.end(), volume) ==
        state.volumes.end()) {
      state.volumes.push_back(volume);
    }
  }
  if (cached && !state.volumes.empty()) {
    prelude.push_back(volume_config(state.container, state.volumes, true));
  } else if (!held.empty()) {
    prelude.push_back(volume_config(state.container, held, true));
  }
  ORVANE_TRY_VOID(run_steps(run, first, state, std::move(prelude), keys));
  ORVANE_TRY_VOID(finish_stage(run, state, keys));
  emit(StageComplete{position});
  return {};
}

BuildRun::StageKeys BuildRun::stage_keys(StageRun& run,
                                         const StageState& start,
                                         const std::string& base_id) {
  const df::Stage& stage = run.stage;
  StageKeys out;
  StageState state = start;
  state.container = std::string(kKeyContainer);
  out.states.push_back(state);
  const std::lock_guard lock(cache_mutex_);
  BuildScope scope = run.scope;
  for (const auto& [name, entry] : key_names_) {
    if (entry.first < stage.index) {
      scope.stage_images.set(name, entry.second);
    }
  }
  out.keys = cache_.stage_keys(
      base_id, state.key_state(),
      [&](std::size_t j) -> std::optional<layer_cache::StageCache::Step> {
        if (j >= stage.instructions.size()) {
          return std::nullopt;
        }
        auto planned = plan_step(stage.instructions[j], state, scope);
        if (!planned) {
          return std::nullopt;
        }
        out.reads.push_back(planned->reads.images);
        auto commands = std::move(planned->commands);
        commands.insert(commands.end(), planned->deferred.begin(),
                        planned->deferred.end());
        layer_cache::StageCache::Step step{
            &stage.instructions[j], state.key_state(), std::move(commands),
            std::move(planned->reads),
            empty_dir_.made().value_or("")};
        state = std::move(planned->after);
        out.states.push_back(state);
        return step;
      },
      commit_extras(settings_, run.last));
  const std::size_t count = stage.instructions.size();
  if (out.keys.size() > count) {
    const std::string name = key_name(out.keys[count]);
    const std::pair<std::size_t, std::string> entry{stage.index, name};
    if (stage.name) {
      key_names_[*stage.name] = entry;
      key_names_[text::to_lower_ascii(*stage.name)] = entry;
    }
    key_names_[std::to_string(stage.index)] = entry;
  }
  return out;
}

void BuildRun::emit_cached(StageRun& run, std::size_t count) {
  for (std::size_t j = 0; j < count; ++j) {
    emit_started(run, j, run.stage.instructions[j]);
    emit_complete(run, j, true);
  }
}

namespace {

// Whether a config call may wait until after `instruction`: a RUN is told
// what the call sets; a copy to an absolute path reads nothing of it but the
// working directory, which must then be in place already.
bool may_pass(const df::Instruction& instruction, const PlannedStep& planned) {
  if (instruction.get_if<df::RunInstruction>() != nullptr) {
    return true;
  }
  if (instruction.get_if<df::CopyInstruction>() == nullptr &&
      instruction.get_if<df::AddInstruction>() == nullptr) {
    return false;
  }
  return std::all_of(
      planned.commands.begin(), planned.commands.end(), [](const auto& c) {
        return c.args.size() > 2 &&
               (c.args.front() == "copy" || c.args.front() == "add") &&
               c.args.back().starts_with('/');
      });
}

}  // namespace

Result<void> BuildRun::run_steps(StageRun& run, std::size_t first,
                                 StageState& state,
                                 std::vector<BuildahCommand> prelude,
                                 const StageKeys& keys) {
  const df::Stage& stage = run.stage;
  const auto& instructions = stage.instructions;
  // Planned ahead: a plan depends only on the state before the step, so
  // consecutive metadata-only steps can go to buildah together.
  std::vector<PlannedStep> plans;
  std::optional<BuildError> plan_error;
  StageState cursor = state;
  for (std::size_t j = first; j < instructions.size(); ++j) {
    auto planned = plan_step(instructions[j], cursor, run.scope);
    if (!planned) {
      plan_error = std::move(planned).error();
      break;
    }
    cursor = planned->after;
    plans.push_back(std::move(*planned));
  }

  std::chrono::milliseconds work{0};
  // Options for the RUNs ahead while the config call before them is left
  // for later (it is then in `prelude`), past RUN and COPY steps.
  std::optional<std::vector<std::string>> run_options;
  // The first step whose config call was left for later: a failure of that
  // call is placed there.
  std::optional<std::size_t> deferred_from;
  const auto at_deferred = [&](BuildError error) {
    return deferred_from
               ? placed(std::move(error), stage, instructions[*deferred_from])
               : std::move(error);
  };
  const auto flush = [&]() -> Result<void> {
    ConfigBatch deferred_batch(state.container);
    deferred_batch.add(prelude);
    if (!prelude.empty() && deferred_batch.other_commands().empty() &&
        configure_in_state(state.container, deferred_batch, state.config)) {
      prelude.clear();
    }
    if (auto done = run_checked(prelude); !done) {
      return fail(at_deferred(std::move(done).error()));
    }
    prelude.clear();
    run_options.reset();
    deferred_from.reset();
    return {};
  };
  std::size_t i = 0;
  while (i < plans.size()) {
    const std::size_t j = first + i;
    std::size_t end = i + 1;
    if (is_metadata_only(instructions[j])) {
      while (end < plans.size() &&
             is_metadata_only(instructions[first + end])) {
        ++end;
      }
    }
    const bool may_defer =
        end < plans.size() && may_pass(instructions[first + end], plans[end]);
    const auto started = Clock::now();
    if (end - i > 1 || (is_metadata_only(instructions[j]) &&
                        (!prelude.empty() || may_defer))) {
      auto deferred = run_batch(
          run, j,
          std::vector<PlannedStep>(plans.begin() + static_cast<long>(i),
                                   plans.begin() + static_cast<long>(end)),
          prelude, may_defer);
      if (!deferred) {
        return fail(at_deferred(std::move(deferred).error()));
      }
      prelude.clear();
      run_options.reset();
      if (*deferred) {
        prelude.push_back(std::move((*deferred)->config));
        run_options = std::move((*deferred)->run_options);
        deferred_from = deferred_from.value_or(j);
      } else {
        deferred_from.reset();
      }
    } else if (run_options && may_pass(instructions[j], plans[i]) &&
               (instructions[j].get_if<df::RunInstruction>() != nullptr ||
                std::find(run_options->begin(), run_options->end(),
                          "--workingdir") == run_options->end())) {
      PlannedStep with_options = plans[i];
      for (auto& command : with_options.commands) {
        if (!command.args.empty() && command.args.front() == "run") {
          command.args.insert(command.args.begin() + 1, run_options->begin(),
                              run_options->end());
        }
      }
      ORVANE_TRY_VOID(run_step(run, instructions[j], with_options, j, false));
    } else {
      ORVANE_TRY_VOID(flush());
      ORVANE_TRY_VOID(run_step(run, instructions[j], plans[i], j, false));
    }
    state = plans[end - 1].after;
    // bud makes a volume's directory at the VOLUME when a RUN comes later
    // in the stage: a COPY before that RUN copies into it.
    for (std::size_t k = i; k < end; ++k) {
      const auto& made = plans[k].after.new_volumes;
      const auto later = instructions.begin() + static_cast<long>(first + k + 1);
      if (made.empty() ||
          std::none_of(later, instructions.end(), [](const auto& next) {
            return next.template get_if<df::RunInstruction>() != nullptr;
          })) {
        continue;
      }
      if (const auto root = resources_->container_root(state.container)) {
        for (const auto& volume : made) {
          if (auto done = make_volume_directory(*root, volume); !done) {
            return fail(placed(std::move(done).error(), stage,
                               instructions[first + k]));
          }
        }
      }
    }
    work += since(started);
    i = end;

    // A cache point here saves a rebuild the steps since the last one.
    const std::size_t at = first + end;
    bool point = false;
    if (cache_enabled() && at < instructions.size() && at < keys.keys.size()) {
      const std::lock_guard lock(cache_mutex_);
      point = cache_.worth_a_point(work) && cache_.claim(keys.keys[at]);
    }
    if (point) {
      ORVANE_TRY_VOID(flush());
      ORVANE_TRY_VOID(configure_volumes(state.container, state.volumes, true));
      ORVANE_TRY_ASSIGN(
          const std::string image,
          commit_entry(state.container, keys.keys[at], Container::keep));
      ORVANE_TRY_VOID(
          configure_volumes(state.container, state.volumes, false));
      {
        const std::lock_guard lock(cache_mutex_);
        cache_.insert(keys.keys[at], image);
      }
      log::debug(log::kBuilder, "Cache point after instruction " +
                                    std::to_string(at - 1) + " of stage " +
                                    stage.identifier());
      work = std::chrono::milliseconds{0};
    }
  }
  run.unsaved = work;
  if (plan_error) {
    const std::size_t j = first + plans.size();
    emit_started(run, j, instructions[j]);
    return fail(placed(std::move(*plan_error), stage, instructions[j]));
  }
  ORVANE_TRY_VOID(flush());
  return {};
}

BuildError BuildRun::placed(BuildError error, const df::Stage& stage,
                            const df::Instruction& instruction) const {
  // A base's trigger has no line here: its FROM brought it.
  return std::move(error).at(source_name(settings_),
                             instruction.line != 0 ? instruction.line
                                                   : stage.line);
}

BuildError BuildRun::placed(BuildError error, const df::Stage& stage) const {
  return std::move(error).at(source_name(settings_), stage.line);
}

Result<void> BuildRun::run_step(StageRun& run,
                                const df::Instruction& instruction,
                                const PlannedStep& planned, std::size_t index,
                                bool started) {
  auto done = execute_step(run, instruction, planned, index, started);
  if (!done) {
    return fail(placed(std::move(done).error(), run.stage, instruction));
  }
  return {};
}

namespace {

// Whether `copy` copies one directory of the source root (for its history).
bool copies_a_directory(const std::filesystem::path& source_root,
                        const CopiedFrom& copy) {
  const auto& sources = copy.sources;
  if (sources.size() != 1 ||
      sources.front().find_first_of("*?[") != std::string::npos) {
    return false;
  }
  const buildah::UniqueFd root(
      ::open(source_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return root.valid() && open_in_root(root.get(), sources.front(),
                                      O_PATH | O_DIRECTORY | O_CLOEXEC)
                             .valid();
}

}  // namespace

Result<void> BuildRun::keep_owners(const PlannedStep::KeptOwners& kept,
                                   const std::string& container,
                                   bool& directory) {
  const auto destination = resources_->container_root(container);
  if (!destination) {
    return {};  // rootless: the files stay root's, as buildah made them
  }
  const auto read = read_files_of(kept.source, [&](const auto& source) {
    directory = copies_a_directory(source, kept.copy);
    return keep_source_owners(source, *destination, kept.copy);
  });
  if (!read) {
    return std::unexpected(read.error());
  }
  if (!*read) {
    log::warn(log::kBuilder, "Cannot read the owners of the files in " +
                                 kept.source + "; the copies belong to root");
  }
  return {};
}

Result<std::string> BuildRun::seeded_cache(const SeededMount& mount) {
  // Held while copying: a second step of the same cache waits for it.
  const std::lock_guard lock(seeded_mutex_);
  const std::string key =
      mount.from.value_or("") + '\n' + mount.source + '\n' + mount.id;
  if (const auto known = seeded_caches_.find(key);
      known != seeded_caches_.end()) {
    return known->second.files();
  }
  ORVANE_TRY_ASSIGN(auto made, seed_copy(mount));
  const std::string files = made.files();
  seeded_caches_.emplace(key, std::move(made));
  return files;
}

Result<SeededCache> BuildRun::seed_copy(const SeededMount& mount) {
  std::optional<SeededCache> made;
  if (!mount.from) {
    return SeededCache::copy("/", mount.source, temp_parent());
  }
  ORVANE_TRY_ASSIGN(const bool read,
                    read_files_of(*mount.from, [&](const auto& root) {
                      auto copy = SeededCache::copy(root, mount.source,
                                                    temp_parent());
                      if (!copy) {
                        return Result<void>(std::unexpected(copy.error()));
                      }
                      made.emplace(std::move(*copy));
                      return Result<void>{};
                    }));
  if (!read) {
    return fail(InvalidInstruction{
        "RUN", "cannot read " + *mount.from + " for a mount"});
  }
  return std::move(*made);
}

Result<bool> BuildRun::read_files_of(
    const std::string& name,
    const std::function<Result<void>(const std::filesystem::path&)>& read) {
  // An image is read through its stage's container, or through a container
  // of its own, gone afterwards.
  std::optional<std::string> temporary;
  const auto held = resources_->container_with_files_of(name);
  if (!held) {
    auto made =
        resources_->create_container(name, "oci", {"--pull=never", "--quiet"});
    if (!made) {
      log::debug(log::kBuilder, made.error().display());
      return false;
    }
    temporary = std::move(*made);
  }
  const auto root = resources_->container_root(temporary ? *temporary : *held);
  Result<void> done;
  if (root) {
    done = read(*root);
  }
  if (temporary) {
    resources_->remove_container(*temporary);
  }
  if (!done) {
    return std::unexpected(std::move(done).error());
  }
  return root.has_value();
}

void BuildRun::name_run_user(BuildahCommand& command,
                             const std::string& container,
                             const std::string& userspec) {
  const auto root = resources_->unmounted_root(container);
  if (!root) {
    return;
  }
  const UniqueFd root_fd(
      ::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const auto user = root_fd.valid() ? numeric_run_user(root_fd.get(), userspec)
                                    : std::nullopt;
  if (!user) {
    return;
  }
  // Last among the options, so that it wins over an earlier --user.
  auto& args = command.args;
  for (std::size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == container && args[i + 1] == "--") {
      args.insert(args.begin() + static_cast<std::ptrdiff_t>(i),
                  {"--user", *user});
      return;
    }
  }
}

Result<void> BuildRun::execute_step(StageRun& run,
                                    const df::Instruction& instruction,
                                    const PlannedStep& planned,
                                    std::size_t index, bool started) {
  if (!started) {
    emit_started(run, index, instruction);
  }
  for (const auto& name : planned.reads.outside_images) {
    ORVANE_TRY_VOID(pull_outside_image(name));
  }
  // Secrets and agents first: a missing required one fails the step before
  // it runs. Their directory goes when this function returns.
  StepMounts mounts;
  if (!planned.secrets.empty() || !planned.agents.empty()) {
    ORVANE_TRY_ASSIGN(mounts,
                      StepMounts::prepare(planned.secrets, planned.agents,
                                          settings_.secrets,
                                          settings_.ssh_agents));
  }
  // Here-document files, removed when this function returns.
  std::optional<HeredocFiles> heredoc_files;
  if (!planned.heredocs.empty()) {
    ORVANE_TRY_ASSIGN(auto written,
                      HeredocFiles::write(planned.heredocs, temp_parent()));
    heredoc_files.emplace(std::move(written));
  }
  std::vector<std::string> seeded;
  std::vector<SeededCache> step_copies;  // rw binds: gone with the step
  for (const auto& mount : planned.seeded) {
    if (mount.per_step) {
      ORVANE_TRY_ASSIGN(auto copy, seed_copy(mount));
      seeded.push_back(copy.files());
      step_copies.push_back(std::move(copy));
      continue;
    }
    ORVANE_TRY_ASSIGN(auto directory, seeded_cache(mount));
    seeded.push_back(std::move(directory));
  }
  // Mount points the step will create, to be removed after it as bud does.
  const std::string& container = planned.after.container;
  std::optional<std::filesystem::path> root;
  std::vector<std::string> created;
  if (!planned.mount_targets.empty()) {
    root = resources_->container_root(container);
    if (root) {
      created = missing_targets(*root, planned.mount_targets);
    }
  }
  // A RUN's writes under the stage's volumes are undone after it. Without
  // a mounted root (rootless), buildah's own volumes drop them, which works
  // where no volume path runs through a symbolic link.
  std::optional<VolumeSnapshot> volumes;
  bool volumes_configured = false;
  const auto& declared = planned.after.volumes;
  if (!declared.empty() &&
      instruction.get_if<df::RunInstruction>() != nullptr) {
    if (const auto volume_root = resources_->container_root(container)) {
      ORVANE_TRY_ASSIGN(auto taken, VolumeSnapshot::take(*volume_root, declared,
                                                         temp_parent()));
      volumes.emplace(std::move(taken));
    } else {
      ORVANE_TRY_VOID(configure_volumes(container, declared, true));
      volumes_configured = true;
    }
  }
  // The last lines of output, for the error of a failed RUN.
  std::deque<std::string> tail;
  // Lines like buildah's own report of a failed command are held: shown
  // when more output follows or the command succeeds, dropped when they
  // end a failure, where the error says it once.
  std::vector<std::string> held;
  const auto show_held = [&] {
    for (auto& line : held) {
      emit(Output{std::move(line), true, run.position, index});
    }
    held.clear();
  };
  // The content digest the step's first copy prints, for its history.
  std::optional<std::string> digest;
  bool digest_wanted = false;
  const auto sink = [this, &run, index, &tail, &held, &show_held, &digest,
                     &digest_wanted](std::string_view line, bool is_stderr) {
    if (digest_wanted && !is_stderr && is_digest_line(line)) {
      digest = std::string(text::trim_ascii(line));
      digest_wanted = false;
      return;
    }
    if (is_buildah_run_noise(line)) {
      if (is_stderr) {
        held.emplace_back(line);
        return;
      }
    } else {
      tail.emplace_back(line);
      if (tail.size() > kRunTailLines) {
        tail.pop_front();
      }
    }
    show_held();
    emit(Output{std::string(line), is_stderr, run.position, index});
  };
  ORVANE_TRY_ASSIGN(const auto copied,
                    copy_here(container, planned, index, instruction));
  if (copied) {
    digest = copied->digest;
  }
  for (std::size_t c = 0; c < planned.commands.size(); ++c) {
    if (copied && c == planned.local_copy->replaces) {
      continue;
    }
    auto command = planned.commands[c];
    if (heredoc_files) {
      command = heredoc_files->resolve(std::move(command),
                                       planned.heredoc_placeholder);
    }
    if (!seeded.empty()) {
      command = resolve_seeded(std::move(command), seeded);
    }
    if (!command.args.empty() && command.args.front() == "run") {
      command.args.insert(command.args.begin() + 1,
                          mounts.run_options().begin(),
                          mounts.run_options().end());
      name_run_user(command, container, planned.after.config.user);
    }
    command.mask(secrets_);  // the failure below prints it
    digest_wanted = planned.content && !digest && !command.args.empty() &&
                    (command.args.front() == "copy" ||
                     command.args.front() == "add");
    ORVANE_TRY_ASSIGN(const auto output,
                      runner_->execute_streaming(command, sink));
    if (output.success()) {
      show_held();
    } else {
      held.clear();
    }
    if (!output.success()) {
      emit(BuildFailed{output.stderr_text, run.position, index});
      if (auto full = out_of_space(
              "step " + std::to_string(index + 1) + " (" +
                  shown_text(instruction, secrets_) + ")",
              output.stdout_text + output.stderr_text)) {
        return fail(std::move(*full));
      }
      // A RUN whose command failed is told by the instruction, its status
      // and its last lines; a failure of buildah itself (status 125) keeps
      // buildah's words.
      if (instruction.get_if<df::RunInstruction>() != nullptr &&
          !command.args.empty() && command.args.front() == "run" &&
          output.exit_code > 0 && output.exit_code != 125) {
        std::vector<std::string> last;
        for (const auto& line : tail) {
          last.push_back(buildah::mask_secrets(line, secrets_));
        }
        return fail(RunFailed{shown_text(instruction, secrets_),
                              output.exit_code, std::move(last)});
      }
      return fail(BuildahExecution{command.to_command_string(),
                                   output.exit_code, output.stderr_text});
    }
  }
  if (volumes) {
    ORVANE_TRY_VOID(volumes->restore());
  }
  if (volumes_configured) {
    ORVANE_TRY_VOID(configure_volumes(container, declared, false));
  }
  // Whether a COPY --from copied one directory: only its source root,
  // which the owner pass reads anyway, tells.
  bool copied_directory = copied && copied->directory;
  if (planned.kept_owners && !copied) {
    ORVANE_TRY_VOID(
        keep_owners(*planned.kept_owners, container, copied_directory));
  }
  if (root) {
    remove_empty_targets(*root, created);
  }
  std::string content;
  if (planned.content) {
    const bool directory = planned.content->directory || copied_directory;
    content =
        planned.content->remote
            ? digest.value_or("")
            : std::string(content_kind(planned.content->sources, directory)) +
                  ":" + digest.value_or("");
  }
  add_history(instruction, planned.after, content);
  emit_complete(run, index, false);
  return {};
}

Result<std::optional<CopiedHere>> BuildRun::copy_here(
    const std::string& container, const PlannedStep& planned, std::size_t index,
    const df::Instruction& instruction) {
  // Copied into the mounted root rather than by one more buildah process;
  // where buildah cannot mount (rootless), buildah copies.
  if (!planned.local_copy) {
    return std::optional<CopiedHere>{};
  }
  ContextCopy request = planned.local_copy->copy;
  if (const auto& stage = planned.local_copy->stage) {
    // A stage's files are read in its working container; a committed
    // stage with no container left is buildah's to copy.
    const auto held = resources_->container_with_files_of(*stage);
    const auto stage_root =
        held ? resources_->container_root(*held) : std::nullopt;
    if (!stage_root) {
      return std::optional<CopiedHere>{};
    }
    request.context = *stage_root;
  }
  const auto root = resources_->container_root(container);
  if (!root) {
    return std::optional<CopiedHere>{};
  }
  auto copied = copy_into_root(*root, request,
                               [this] { return runner_->check_stopped(); });
  if (!copied) {
    if (const auto cause = copied.error().cause();
        cause && cause->code == ENOSPC) {
      if (auto full = out_of_space("step " + std::to_string(index + 1) + " (" +
                                       shown_text(instruction, secrets_) + ")",
                                   cause->message)) {
        return fail(std::move(*full));
      }
    }
  }
  return copied;
}

Result<std::optional<BuildRun::DeferredConfig>> BuildRun::run_batch(
    StageRun& run, std::size_t first, const std::vector<PlannedStep>& steps,
    const std::vector<BuildahCommand>& prelude, bool may_defer) {
  const df::Stage& stage = run.stage;
  const std::string& container = steps.front().after.container;
  emit_started(run, first, stage.instructions[first]);
  ConfigBatch batch(container);
  batch.add(prelude);
  for (std::size_t k = 0; k < steps.size(); ++k) {
    const auto& step = steps[k];
    ORVANE_TRY_ASSIGN(
        const auto copied,
        copy_here(container, step, first + k, stage.instructions[first + k]));
    auto step_commands = step.commands;
    if (copied) {
      step_commands.erase(
          step_commands.begin() +
          static_cast<std::ptrdiff_t>(step.local_copy->replaces));
    }
    batch.add(step_commands);
  }
  std::vector<BuildahCommand> commands;
  std::optional<DeferredConfig> deferred;
  if (auto merged = batch.config_command()) {
    // The steps ahead see these settings through a run's options; the call
    // joins whatever configuration comes after them.
    auto run_options =
        may_defer ? batch.run_options(steps.back().after.config) : std::nullopt;
    if (run_options) {
      deferred = DeferredConfig{std::move(*merged), std::move(*run_options)};
    } else if (!configure_in_state(container, batch,
                                   steps.back().after.config)) {
      commands.push_back(std::move(*merged));
    }
  }
  for (const auto& command : batch.other_commands()) {
    commands.push_back(command);
  }

  std::vector<buildah::CommandOutput> outputs;
  bool failed = false;
  for (const auto& command : commands) {
    ORVANE_TRY_ASSIGN(auto output, runner_->execute(command));
    if (!output.success()) {
      failed = true;
      break;
    }
    outputs.push_back(std::move(output));
  }
  if (!failed) {
    // One call did the work of several steps: each line goes under the step
    // it names (buildah's warnings start with the keyword, "HEALTHCHECK is
    // not supported…"), the rest under the first.
    std::vector<std::string> keywords;
    for (std::size_t k = 0; k < steps.size(); ++k) {
      keywords.emplace_back(stage.instructions[first + k].keyword());
    }
    std::vector<std::vector<Output>> per_step(steps.size());
    const auto place = [&](std::string_view line, bool is_stderr) {
      std::size_t owner = 0;
      for (std::size_t k = 0; k < keywords.size(); ++k) {
        if (line.find(keywords[k]) != std::string_view::npos) {
          owner = k;
          break;
        }
      }
      per_step[owner].push_back(Output{buildah::mask_secrets(line, secrets_),
                                       is_stderr, run.position, first + owner});
    };
    for (const auto& output : outputs) {
      for (const auto line : lines(output.stdout_text)) {
        place(line, false);
      }
      for (const auto line : lines(output.stderr_text)) {
        place(line, true);
      }
    }
    for (std::size_t k = 0; k < steps.size(); ++k) {
      if (k > 0) {
        emit_started(run, first + k, stage.instructions[first + k]);
      }
      for (auto& line : per_step[k]) {
        emit(std::move(line));
      }
      add_history(stage.instructions[first + k], steps[k].after, "");
      emit_complete(run, first + k, false);
    }
    return deferred;
  }

  // Which step buildah refuses only shows when they go one at a time.
  log::debug(log::kBuilder,
             "Merged buildah config failed; applying the steps one by one");
  ORVANE_TRY_VOID(run_checked(prelude));
  for (std::size_t k = 0; k < steps.size(); ++k) {
    ORVANE_TRY_VOID(run_step(run, stage.instructions[first + k], steps[k],
                             first + k, k == 0));
  }
  return std::optional<DeferredConfig>{};
}

Result<void> BuildRun::configure_volumes(
    const std::string& container, const std::vector<std::string>& volumes,
    bool on) {
  if (volumes.empty()) {
    return {};
  }
  ORVANE_TRY_VOID(
      runner_->execute_checked(volume_config(container, volumes, !on)));
  return {};
}

Result<void> BuildRun::run_checked(
    const std::vector<BuildahCommand>& commands) {
  for (const auto& command : commands) {
    ORVANE_TRY_VOID(runner_->execute_checked(command));
  }
  return {};
}

Result<std::string> BuildRun::commit(
    const std::string& container, const std::string& name, Container after,
    const std::function<void(const std::string&)>& written) {
  BuildahCommand command =
      BuildahCommand::commit(container, name, settings_.format, false);
  if (name.empty()) {
    command.args.pop_back();  // an image without a name, as bud leaves
  }
  if (settings_.timestamp) {
    command.args.insert(command.args.begin() + 1,
                        {"--timestamp", std::to_string(*settings_.timestamp)});
  }
  if (after == Container::remove) {
    // The container goes with the commit, which saves a `buildah rm`.
    command.args.insert(command.args.begin() + 1, "--rm");
  }
  const auto layers = write_history_of(container);
  const auto started = Clock::now();
  bool told = false;
  const auto sink = [&](std::string_view line, bool is_stderr) {
    const auto id = text::trim_ascii(line);
    if (!is_stderr && !told && id.size() == 64 &&
        id.find_first_not_of("0123456789abcdef") == std::string_view::npos) {
      told = true;
      written(std::string(id));
    }
  };
  ORVANE_TRY_ASSIGN(const auto committed,
                    written ? runner_->execute_streaming(command, sink)
                            : runner_->execute(command));
  if (!committed.success()) {
    if (auto full = out_of_space("the commit of " + container,
                                 committed.stderr_text)) {
      return fail(std::move(*full));
    }
    return fail(BuildahExecution{command.to_command_string(),
                                 committed.exit_code, committed.stderr_text});
  }
  {
    const std::lock_guard lock(cache_mutex_);
    cache_.commit_took(since(started));
  }
  if (after == Container::remove) {
    resources_->container_gone(container);
  }
  std::string image = trimmed(committed.stdout_text);
  if (layers) {
    const std::lock_guard lock(history_mutex_);
    committed_layers_[image] = *layers;
  }
  return image;
}

void BuildRun::add_history(const df::Instruction& instruction,
                           const StageState& after, std::string_view content) {
  // A secret build argument's value never reaches the image.
  std::vector<std::string> proxies;
  for (const auto& [name, value] : settings_.build_args) {
    if (is_proxy_arg(name)) {
      proxies.push_back(name);
    }
  }
  HistoryEntry entry{
      buildah::mask_secrets(
          history_text(instruction, after, content, proxies), secrets_),
      history_time(settings_.timestamp)};
  const std::lock_guard lock(history_mutex_);
  auto& entries = history_[after.container];
  // One line read as several steps (`ARG A=1 B=2`, `EXPOSE 80 443`) is one
  // entry, as in bud: the last step's.
  auto& last_line = last_lines_[after.container];
  if (instruction.line != 0 && last_line == instruction.line &&
      !entries.empty()) {
    entries.back() = std::move(entry);
    return;
  }
  last_line = instruction.line;
  entries.push_back(std::move(entry));
}

Result<void> BuildRun::tag_image(const std::string& image,
                                 const std::vector<std::string>& names) {
  BuildahCommand tag("tag");
  tag.arg(image);
  for (const auto& name : names) {
    tag.arg(name);
  }
  // Cache images are shared by builds in this and other processes.
  ORVANE_TRY_ASSIGN(const auto names_lock,
                    buildah::StorageLock::acquire(runner_->lock_directory(),
                                                  buildah::kNamesLock));
  ORVANE_TRY_VOID(runner_->execute_checked(tag));
  return {};
}

std::optional<std::filesystem::path> BuildRun::state_file_of(
    const std::string& container) const {
  const auto directory = runner_->containers_directory();
  const auto id =
      directory ? stored_container_id(*directory, container) : std::nullopt;
  if (!id) {
    return std::nullopt;
  }
  return builder_state_file(*directory, *id);
}

bool BuildRun::configure_in_state(const std::string& container,
                                  const ConfigBatch& batch,
                                  const ImageConfig& after) const {
  const auto edits = batch.state_edits(after);
  const auto file = edits ? state_file_of(container) : std::nullopt;
  return file && write_config(*file, *edits);
}

std::optional<std::size_t> BuildRun::write_history_of(
    const std::string& container) {
  std::vector<HistoryEntry> entries;
  {
    const std::lock_guard lock(history_mutex_);
    if (const auto known = history_.find(container); known != history_.end()) {
      entries = known->second;
    }
  }
  const auto file = state_file_of(container);
  const auto layers = file ? write_history(*file, entries) : std::nullopt;
  if (!layers) {
    log::debug(log::kBuilder, "buildah's state of container " + container +
                                  " is not as expected: its image keeps "
                                  "buildah's own history");
  }
  return layers;
}

std::size_t BuildRun::image_layers(const std::string& image) {
  const auto inspected = runner_->execute(
      BuildahCommand("inspect")
          .arg("--type")
          .arg("image")
          .arg("--format")
          .arg("{{len .OCIv1.RootFS.DiffIDs}}")
          .arg(image));
  std::size_t layers = 0;
  if (inspected && inspected->success()) {
    const auto printed = text::trim_ascii(inspected->stdout_text);
    std::from_chars(printed.data(), printed.data() + printed.size(), layers);
  }
  return layers;
}

namespace {

// The line of buildah's output that says what went wrong: the one naming
// the full device, else a panic's first line (its stack follows), else the
// last line.
std::string telling_line(std::string_view output) {
  std::string_view last;
  std::string_view panic;
  while (!output.empty()) {
    const std::size_t end = std::min(output.find('\n'), output.size());
    const std::string_view line = text::trim_ascii(output.substr(0, end));
    output.remove_prefix(std::min(end + 1, output.size()));
    if (line.empty()) {
      continue;
    }
    if (text::to_lower_ascii(std::string(line))
            .find("no space left on device") != std::string::npos) {
      return std::string(line);
    }
    if (panic.empty() && line.starts_with("panic:")) {
      panic = line;
    }
    last = line;
  }
  return std::string(panic.empty() ? last : panic);
}

}  // namespace

std::optional<BuildError> BuildRun::out_of_space(const std::string& what,
                                                 std::string_view output) {
  // buildah may only say "I/O error", or panic: the free space decides.
  constexpr std::uint64_t kNearlyFull = 4 << 20;
  const auto free_space = [](const std::filesystem::path& path)
      -> std::optional<std::uint64_t> {
    struct statvfs stats {};
    if (::statvfs(path.c_str(), &stats) != 0) {
      return std::nullopt;
    }
    return static_cast<std::uint64_t>(stats.f_bavail) * stats.f_frsize;
  };
  const bool said = text::to_lower_ascii(std::string(output))
                        .find("no space left on device") != std::string::npos;
  const std::string said_how = telling_line(output);
  const auto detail = [&](const std::string& where, std::uint64_t free) {
    return "no space left in " + where + ", " + std::to_string(free >> 10) +
           " KiB free) during " + what +
           (said_how.empty() ? std::string() : ": " + said_how);
  };
  const auto root = runner_->storage_root();
  const auto storage_free =
      root ? free_space(*root) : std::optional<std::uint64_t>();
  if (storage_free && *storage_free < kNearlyFull) {
    return BuildError(
        LayerCreate{detail("the storage (" + root->string(), *storage_free)});
  }
  if (!said) {
    return std::nullopt;
  }
  // buildah also writes to TMPDIR (run configurations, blobs); blaming the
  // storage for that would send the user to free the wrong disk.
  std::error_code ec;
  const auto temp = std::filesystem::temp_directory_path(ec);
  const auto temp_free = ec ? std::optional<std::uint64_t>() : free_space(temp);
  if (temp_free && *temp_free < kNearlyFull) {
    return BuildError(LayerCreate{
        detail("the temporary directory (" + temp.string(), *temp_free)});
  }
  if (storage_free) {
    // A commit that failed has given its space back by now.
    return BuildError(
        LayerCreate{detail("the storage (" + root->string(), *storage_free)});
  }
  return std::nullopt;
}

Result<std::string> BuildRun::commit_entry(const std::string& container,
                                           const std::string& key,
                                           Container after) {
  ORVANE_TRY_ASSIGN(auto lock, cache_.lock(key));
  ORVANE_TRY_ASSIGN(const auto stored, cache_.stored(key, lock));
  if (stored) {
    log::debug(log::kBuilder, "Cache entry " + key.substr(0, 12) +
                                  " was made by another build meanwhile");
    if (after == Container::remove) {
      resources_->remove_container(container);
    }
    return *stored;
  }
  ORVANE_TRY_VOID(lock.mark_named());
  return commit(container, cache_image_name(key), after);
}

Result<void> BuildRun::finish_stage(const StageRun& run,
                                    const StageState& state,
                                    const StageKeys& keys) {
  const df::Stage& stage = run.stage;
  const std::size_t count = stage.instructions.size();
  std::optional<std::string> key;
  if (cache_enabled() && count < keys.keys.size()) {
    // A stage later stages only copy from is named in their keys by its
    // own key, so its end is a cache point only where one pays.
    const bool point = run.last || run.needs_image;
    const std::lock_guard lock(cache_mutex_);
    if ((point || cache_.worth_a_point(run.unsaved)) &&
        cache_.claim(keys.keys[count])) {
      key = keys.keys[count];
    }
  }
  // bud also makes a volume's directory when the VOLUME ends the stage;
  // then the image has it even if empty.
  if (!state.new_volumes.empty()) {
    if (const auto root = resources_->container_root(state.container)) {
      for (const auto& volume : state.new_volumes) {
        ORVANE_TRY_VOID(make_volume_directory(*root, volume));
      }
    }
  }
  if (run.last || key || run.needs_image) {
    ORVANE_TRY_VOID(configure_volumes(state.container, state.volumes, true));
  }
  if (run.last) {
    // The labels and annotations given to the build come after the
    // Dockerfile's own, as in buildah bud.
    if (const auto config = final_config(settings_, state.container)) {
      ORVANE_TRY_VOID(runner_->execute_checked(*config));
    }
    // Committed under its final name in finish().
    final_container_ = state.container;
    final_key_ = std::move(key);
    return {};
  }
  if (!key && !run.needs_image) {
    // Later stages only copy from it, which buildah does straight from the
    // working container; it goes at clean-up like every other.
    bases_.record(stage, state.container, state.image_config());
    return {};
  }
  if (!key) {
    resources_->will_commit(stage_image_name(build_id_, stage));
  }
  const Container after =
      run.copied_from ? Container::keep : Container::remove;
  const auto image =
      key ? commit_entry(state.container, *key, after)
          : commit(state.container, stage_image_name(build_id_, stage), after);
  if (!image) {
    if (!key && image.error().is<Interrupted>()) {
      // The commit may have finished just before it was stopped; the
      // name is this build's own, so removing it is always safe.
      resources_->add_intermediate_image(stage_image_name(build_id_, stage));
    }
    return std::unexpected(std::move(image).error());
  }
  if (key) {
    const std::lock_guard lock(cache_mutex_);
    cache_.insert(*key, *image);
  } else {
    resources_->add_intermediate_image(*image);
  }
  if (after == Container::keep) {
    resources_->same_files(*image, state.container);
  }
  bases_.record(stage, *image, state.image_config());
  return {};
}

Result<BuildResult> BuildRun::finish() {
  if (!final_container_ && !final_image_) {
    return fail(InvalidInstruction{"build", "No stages to build"});
  }
  // Without tags the image stays unnamed and is known by its ID.
  const std::vector<std::string>& names = settings_.tags;
  const std::string first_name = names.empty() ? "" : names.front();
  std::string image_id;
  std::vector<std::string> to_tag;
  // The final image is also the last stage's cache entry, unless another
  // process has made that entry meanwhile.
  std::optional<buildah::StorageLock> entry_lock;
  std::optional<std::string> entry;
  bool entry_named = false;
  // Every stage is done: the containers the target read from go while the
  // result is committed, not after it.
  std::jthread removing;
  if (at_once_ && final_container_) {
    removing = std::jthread([this, keep = *final_container_] {
      try {
        resources_->remove_containers_except(keep);
      } catch (const std::exception& e) {
        log::debug(log::kBuilder, std::string("Removal left to the end: ") +
                                      e.what());
      }
    });
  }
  if (final_image_) {
    image_id = *final_image_;
    to_tag = names;
  } else if (final_key_ && names.empty()) {
    // An untagged result takes its entry's name in the commit itself: a
    // build killed between a commit and a tag would leave it nameless.
    ORVANE_TRY_ASSIGN(entry_lock, cache_.lock(*final_key_));
    ORVANE_TRY_ASSIGN(entry, cache_.stored(*final_key_, *entry_lock));
    if (!entry) {
      ORVANE_TRY_VOID(entry_lock->mark_named());
    }
    ORVANE_TRY_ASSIGN(
        image_id,
        commit(*final_container_,
               entry ? std::string() : cache_image_name(*final_key_),
               Container::remove));
    entry_named = true;
  } else {
    if (!names.empty()) {
      to_tag.assign(names.begin() + 1, names.end());
    }
    if (final_key_) {
      ORVANE_TRY_ASSIGN(entry_lock, cache_.lock(*final_key_));
      ORVANE_TRY_ASSIGN(entry, cache_.stored(*final_key_, *entry_lock));
      if (!entry) {
        ORVANE_TRY_VOID(entry_lock->mark_named());
        to_tag.push_back(cache_image_name(*final_key_));
      }
      entry_named = true;
    }
    // The other names go on once the image is stored, while buildah still
    // removes the container.
    std::future<Result<void>> tagged;
    const auto tag_written = [&](const std::string& id) {
      tagged = std::async(std::launch::async, [this, id, &to_tag] {
        return tag_image(id, to_tag);
      });
    };
    auto committed = commit(
        *final_container_, first_name, Container::remove,
        to_tag.empty() ? std::function<void(const std::string&)>()
                       : std::function<void(const std::string&)>(tag_written));
    auto tag_done = tagged.valid() ? std::optional(tagged.get()) : std::nullopt;
    ORVANE_TRY_ASSIGN(image_id, std::move(committed));
    if (tag_done) {
      ORVANE_TRY_VOID(std::move(*tag_done));
      to_tag.clear();
    }
  }
  if (removing.joinable()) {
    removing.join();
  }
  if (final_key_ && !entry) {
    entry = image_id;
  }
  if (final_key_ && !final_image_ && !entry_named) {
    ORVANE_TRY_ASSIGN(entry_lock, cache_.lock(*final_key_));
    ORVANE_TRY_ASSIGN(const auto stored,
                      cache_.stored(*final_key_, *entry_lock));
    if (stored) {
      entry = stored;
    } else {
      ORVANE_TRY_VOID(entry_lock->mark_named());
      to_tag.push_back(cache_image_name(*final_key_));
    }
  }
  if (!to_tag.empty()) {
    ORVANE_TRY_VOID(tag_image(image_id, to_tag));
  }
  entry_lock.reset();
  if (final_key_ && entry) {
    cache_.insert(*final_key_, *entry);
  }
  std::size_t layers = 0;
  {
    const std::lock_guard lock(history_mutex_);
    if (const auto known = committed_layers_.find(image_id);
        known != committed_layers_.end()) {
      layers = known->second;
    }
  }
  if (layers == 0) {
    layers = image_layers(image_id);  // taken from the cache
  }
  const std::string shown =
      first_name.empty() ? image_id : first_name + " (" + image_id + ")";
  if (final_image_) {
    log::info(log::kBuilder, "Final image taken from the cache: " + shown);
  } else {
    log::info(log::kBuilder, "Committed final image: " + shown);
  }
  for (std::size_t i = 1; i < settings_.tags.size(); ++i) {
    log::debug(log::kBuilder, "Applied tag: " + settings_.tags[i]);
  }
  if (settings_.output) {
    ORVANE_TRY_VOID(export_output(*runner_, image_id, *settings_.output));
  }

  resources_->clean_up();

  if (registry_cache_) {
    ORVANE_TRY_VOID(registry_cache_->publish());
  }
  if (settings_.push) {
    for (const auto& tag : settings_.tags) {
      ORVANE_TRY_ASSIGN(
          const auto push,
          with_registry(buildah::with_retries("push").arg(tag), tag));
      ORVANE_TRY_VOID(runner_->execute_checked(push));
      log::info(log::kBuilder, "Pushed image: " + tag);
    }
  }

  const auto ms = static_cast<std::uint64_t>(
      std::max<std::int64_t>(since(start_).count(), 0));
  emit(BuildComplete{image_id});
  log::info(log::kBuilder, "Build completed in " + std::to_string(ms) +
                               "ms: " + image_id + " with " +
                               std::to_string(settings_.tags.size()) + " tags");
  return BuildResult{image_id, settings_.tags, layers, ms};
}

}  // namespace orvane_builder::image_build
