#include "builder/image_build/build_run.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "builder/image_build/build_id.hpp"
#include "builder/image_build/config_batch.hpp"
#include "builder/layer_cache/context_digest.hpp"
#include "builder/image_build/context_source.hpp"
#include "builder/image_build/mount_targets.hpp"
#include "builder/image_build/secret_args.hpp"
#include "builder/layer_cache/sha256.hpp"
#include "builder/image_build/source.hpp"
#include "builder/image_build/variables.hpp"
#include "builder/buildah/masking_runner.hpp"
#include "builder/file_io.hpp"
#include "builder/log.hpp"
#include "builder/text.hpp"

namespace orvane_builder::image_build {

using namespace layer_cache;
namespace {

namespace df = dockerfile;
using buildah::BuildahCommand;
using Clock = std::chrono::steady_clock;

// Stands for the working container in the commands that keys are made of,
// which must not depend on the container's name.
constexpr std::string_view kKeyContainer = "<container>";

std::string trimmed(std::string_view text) {
  return std::string(text::trim_ascii(text));
}

std::uint64_t unix_seconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                               start);
}

// Image names must be lower case; stage names need not be.
std::string stage_image_name(const std::string& build_id,
                             const df::Stage& stage) {
  return "orvane-build-" + build_id + "-stage-" +
         text::to_lower_ascii(stage.identifier());
}

// The instruction as the displays show it: a secret mount's id names the
// secret, so it is not shown, nor is a secret value written into the file.
std::string shown_text(const df::Instruction& instruction,
                       const std::vector<std::string>& secrets) {
  const auto* run = std::get_if<df::RunInstruction>(&instruction.value);
  if (run == nullptr) {
    return buildah::mask_secrets(instruction.debug_text(), secrets);
  }
  df::RunInstruction copy = *run;
  for (auto& mount : copy.mounts) {
    if (auto* secret = std::get_if<df::RunMount::Secret>(&mount.value)) {
      secret->id = "****";
    }
  }
  return buildah::mask_secrets(df::Instruction{std::move(copy)}.debug_text(),
                               secrets);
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

}  // namespace

BuildRun::BuildRun(BuildSettings settings,
                   std::shared_ptr<buildah::CommandRunner> runner,
                   std::optional<EventSender> events, SourceLoader loader)
    : settings_(std::move(settings)),
      secrets_(secret_arg_values(settings_.build_args)),
      shared_runner_(runner),
      runner_(secrets_.empty() ? std::move(runner)
                               : std::make_shared<buildah::MaskingRunner>(
                                     std::move(runner), secrets_)),
      cleanup_runner_(runner_->without_cancellation()),
      events_(std::move(events)),
      loader_(loader ? std::move(loader) : SourceLoader(load_source)) {
  if (!cleanup_runner_) {
    cleanup_runner_ = runner_;
  }
}

void BuildRun::emit(BuildEvent event) {
  if (events_) {
    events_->send(std::move(event));  // a vanished receiver is fine
  }
}

Result<BuildResult> BuildRun::run() {
  log::Span span("build", {{"context", settings_.context.string()}});
  auto result = run_build();
  if (!result) {
    clean_up();
  }
  return result;
}

Result<BuildResult> BuildRun::run_build() {
  start_ = Clock::now();
  build_id_ = next_build_id();
  log::info(log::kBuilder,
            "Starting build in context: " + settings_.context.string() +
                " (build_id: " + build_id_ + ")");

  auto file = loader_(settings_, runner_);
  if (!file) {
    return std::unexpected(std::move(file).error());
  }
  log::debug(log::kBuilder, "Parsed Dockerfile with " +
                                std::to_string(file->stages.size()) +
                                " stages");

  std::size_t count = file->stages.size();
  if (settings_.target) {
    const auto& stages = file->stages;
    const auto match = std::find_if(
        stages.begin(), stages.end(),
        [&](const df::Stage& s) { return s.matches(*settings_.target); });
    if (match == stages.end()) {
      return fail(StageNotFound{*settings_.target});
    }
    count = static_cast<std::size_t>(match - stages.begin()) + 1;
  }
  log::debug(log::kBuilder, "Building " + std::to_string(count) + " stages");

  ORVANE_TRY_VOID(prepare_scope(*file));
  for (std::size_t i = 0; i < count; ++i) {
    ORVANE_TRY_VOID(build_stage(file->stages[i], i, i + 1 == count));
  }
  return finish();
}

Result<void> BuildRun::prepare_scope(const df::Dockerfile& file) {
  std::error_code ec;
  auto context = std::filesystem::canonical(settings_.context, ec);
  if (ec) {
    return fail(ContextRead{settings_.context.string(),
                            OsError::from_errno(ec.value())});
  }
  scope_.context = std::move(context);
  scope_.ignore_file = find_ignore_file(scope_.context);
  scope_.build_args = settings_.build_args;
  scope_.empty_dir = &empty_dir_;
  scope_.escape = file.escape;
  auto globals =
      ArgScope::global(file.global_args, settings_.build_args, scope_.escape);
  if (!globals) {
    return std::unexpected(std::move(globals).error());
  }
  scope_.global_args = std::move(*globals);
  if (scope_.ignore_file && cache_enabled()) {
    const auto text = read_text_file(*scope_.ignore_file);
    if (text) {
      ignore_rules_ = IgnoreRules::parse(*text);
      ignore_digest_ = Sha256()
                           .field(scope_.ignore_file->filename().string())
                           .field(*text)
                           .hex();
    } else {
      ignore_unreadable_ = true;
    }
  }
  return {};
}

Result<BuildRun::Base> BuildRun::resolve_base(const df::Stage& stage) {
  if (std::holds_alternative<df::ImageRef::Scratch>(stage.base_image.value)) {
    return Base{"scratch", ImageConfig{}, "scratch"};
  }
  auto from_stage = [&](const std::string& name) -> Result<Base> {
    const std::string* image = scope_.stage_images.find(name);
    if (image == nullptr) {
      return fail(StageNotFound{name});
    }
    const auto config = stage_configs_.find(name);
    return Base{*image,
                config != stage_configs_.end() ? config->second : ImageConfig{},
                *image};
  };
  if (const auto* ref =
          std::get_if<df::ImageRef::Stage>(&stage.base_image.value)) {
    return from_stage(ref->name);
  }

  // Global ARGs may name the image.
  auto written = expand_word(stage.base_image.to_string(),
                             scope_.global_args.values(), scope_.escape);
  if (!written) {
    return std::unexpected(std::move(written).error());
  }
  const df::ImageRef image = df::ImageRef::parse(*written);
  if (std::holds_alternative<df::ImageRef::Scratch>(image.value)) {
    return Base{"scratch", ImageConfig{}, "scratch"};
  }
  const auto& registry = std::get<df::ImageRef::Registry>(image.value);
  if (registry.image.empty()) {
    return fail(InvalidInstruction{"FROM", "FROM requires an image name"});
  }
  // An earlier stage's name means that stage.
  if (!registry.tag && !registry.digest &&
      std::find(stage_names_.begin(), stage_names_.end(), registry.image) !=
          stage_names_.end()) {
    return from_stage(registry.image);
  }
  // An image in local storage under the name as written is used from there.
  auto local = inspect_local(*written);
  if (!local) {
    return std::unexpected(std::move(local).error());
  }
  if (local->config) {
    return local;
  }
  const auto qualified = image.qualify();
  const auto& q = std::get<df::ImageRef::Registry>(qualified.value);
  std::string reference = qualified.to_string();
  if (!q.tag && !q.digest) {
    reference += ":latest";
  }
  return Base{std::move(reference), std::nullopt, std::nullopt};
}

Result<BuildRun::Base> BuildRun::inspect_local(const std::string& written) {
  const auto known = local_bases_.find(written);
  if (known != local_bases_.end()) {
    return known->second;
  }
  const auto local = runner_->execute(
      BuildahCommand("inspect").arg("--type").arg("image").arg(written));
  if (!local) {
    return std::unexpected(std::move(local).error());
  }
  if (!local->success()) {
    return Base{};  // not in local storage
  }
  auto config = ImageConfig::from_inspect_json(local->stdout_text);
  if (!config) {
    return std::unexpected(std::move(config).error());
  }
  Base base{trimmed(written), std::move(*config),
            inspected_image_id(local->stdout_text)};
  local_bases_[written] = base;
  return base;
}

Result<std::string> BuildRun::create_container(const df::Stage& stage,
                                               const std::string& image) {
  const auto created =
      runner_->execute_checked(BuildahCommand("from").arg(image));
  if (!created) {
    return std::unexpected(std::move(created).error());
  }
  // The name is the last line: ONBUILD triggers of the image run first and
  // print before it.
  const auto printed = lines(created->stdout_text);
  std::string container;
  for (auto it = printed.rbegin(); it != printed.rend() && container.empty();
       ++it) {
    container = trimmed(*it);
  }
  containers_.push_back(container);
  log::debug(log::kBuilder, "Created container " + container + " for stage " +
                                stage.identifier() + " (base: " + image + ")");
  return container;
}

Result<void> BuildRun::build_stage(const df::Stage& stage, std::size_t position,
                                   bool last) {
  emit(StageStarted{position, stage.name, stage.base_image.to_string()});
  auto base = resolve_base(stage);
  if (!base) {
    return std::unexpected(std::move(base).error());
  }
  std::optional<std::string> container;
  if (!base->config) {
    // Only a container tells what a pulled image holds.
    auto created = create_container(stage, base->reference);
    if (!created) {
      return std::unexpected(std::move(created).error());
    }
    container = std::move(*created);
    const auto inspected = runner_->execute_checked(BuildahCommand("inspect")
                                                        .arg("--type")
                                                        .arg("container")
                                                        .arg(*container));
    if (!inspected) {
      return std::unexpected(std::move(inspected).error());
    }
    auto config = ImageConfig::from_inspect_json(inspected->stdout_text);
    if (!config) {
      return std::unexpected(std::move(config).error());
    }
    base->config = std::move(*config);
    base->id = inspected_image_id(inspected->stdout_text);
  }

  StageState start;
  start.config = std::move(*base->config);
  const bool add_path = !start.config.env.contains("PATH");
  if (add_path) {
    // As buildah bud does for a base that defines no PATH.
    start.config.env.set("PATH", std::string(kDefaultPath));
  }

  StageKeys keys;
  if (cache_enabled() && base->id) {
    keys = stage_keys(stage, start, *base->id);
  }
  const std::size_t count = stage.instructions.size();
  const auto cached = cached_prefix(keys, count, resume_limit(stage));

  if (cached && *cached == count) {
    const std::string image = *cache_index().find(keys.keys[count]);
    log::debug(log::kBuilder, "Stage " + stage.identifier() +
                                  " comes whole from the cache: " + image);
    if (container) {
      remove_container(*container);
    }
    emit_cached(position, stage, count);
    if (last) {
      final_image_ = image;
    } else {
      record_stage(stage, image, keys.states[count].config);
    }
    emit(StageComplete{position});
    return {};
  }

  StageState state;
  std::vector<BuildahCommand> prelude;
  std::size_t first = 0;
  if (cached) {
    const std::string image = *cache_index().find(keys.keys[*cached]);
    log::debug(log::kBuilder, "Stage " + stage.identifier() + " resumes at " +
                                  "instruction " + std::to_string(*cached) +
                                  " from the cache: " + image);
    if (container) {
      remove_container(*container);
    }
    auto created = create_container(stage, image);
    if (!created) {
      return std::unexpected(std::move(created).error());
    }
    first = *cached;
    state = keys.states[first];
    state.container = std::move(*created);
    emit_cached(position, stage, first);
  } else {
    if (!container) {
      auto created = create_container(stage, base->reference);
      if (!created) {
        return std::unexpected(std::move(created).error());
      }
      container = std::move(*created);
    }
    state = std::move(start);
    state.container = *container;
    if (add_path) {
      df::EnvInstruction path;
      path.vars.set("PATH", std::string(kDefaultPath));
      prelude = BuildahCommand::from_instruction(state.container,
                                                 df::Instruction{path});
    }
  }
  ORVANE_TRY_VOID(
      run_steps(stage, position, first, state, std::move(prelude), keys));
  ORVANE_TRY_VOID(finish_stage(stage, last, state, keys));
  emit(StageComplete{position});
  return {};
}

BuildRun::StageKeys BuildRun::stage_keys(const df::Stage& stage,
                                         const StageState& start,
                                         const std::string& base_id) {
  KeyScope key_scope{settings_.format, scope_.escape, scope_.context.string(),
                     ""};
  StageKeys out;
  StageState state = start;
  state.container = std::string(kKeyContainer);
  out.keys.push_back(stage_start_key(base_id, state, key_scope));
  out.states.push_back(state);
  for (const auto& instruction : stage.instructions) {
    // A step that cannot be planned fails when it runs; no key after it.
    auto planned = plan_step(instruction, state, scope_);
    if (!planned) {
      break;
    }
    const auto reads = reads_digest(planned->reads);
    if (!reads) {
      break;
    }
    key_scope.empty_dir = empty_dir_.made().value_or("");
    out.keys.push_back(step_key(out.keys.back(), instruction, state,
                                planned->commands, *reads, key_scope));
    state = std::move(planned->after);
    out.states.push_back(state);
  }
  return out;
}

std::optional<std::string> BuildRun::reads_digest(const StepReads& reads) {
  if (reads.opaque) {
    return std::nullopt;
  }
  Sha256 hash;
  hash.field("images").field(std::to_string(reads.images.size()));
  for (const auto& image : reads.images) {
    hash.field(image);
  }
  for (const auto& name : reads.outside_images) {
    // buildah tries a working container of that name first, and a name
    // without "/", ":" or "@" could be one; an image that is not local yet
    // is pulled, and nothing says what arrives.
    if (name.find_first_of("/:@") == std::string::npos) {
      return std::nullopt;
    }
    const auto local = inspect_local(name);
    if (!local || !local->config || !local->id) {
      return std::nullopt;
    }
    hash.field("outside").field(name).field(*local->id);
  }
  if (!reads.context_paths.empty()) {
    if (reads.through_ignore_file && ignore_unreadable_) {
      return std::nullopt;
    }
    const IgnoreRules* ignore =
        reads.through_ignore_file && ignore_rules_ ? &*ignore_rules_ : nullptr;
    const auto digest =
        digest_context_sources(scope_.context, reads.context_paths, ignore);
    if (!digest) {
      log::debug(log::kBuilder,
                 "Cannot read every context file of a step; it is not cached");
      return std::nullopt;
    }
    hash.field("context").field(*digest);
    hash.field("ignore").field(ignore != nullptr ? ignore_digest_ : "");
  }
  return hash.hex();
}

CacheIndex& BuildRun::cache_index() {
  if (!cache_index_) {
    const auto listed = runner_->execute(
        BuildahCommand("images").arg("--json").arg("--no-trunc"));
    if (listed && listed->success()) {
      cache_index_ = CacheIndex::from_images_json(listed->stdout_text);
    } else {
      log::warn(log::kBuilder,
                "Cannot list images; building without the layer cache");
      cache_index_ = CacheIndex{};
    }
  }
  return *cache_index_;
}

std::size_t BuildRun::resume_limit(const df::Stage& stage) const {
  // `buildah from` runs the ONBUILD triggers of an image, which the Docker
  // format keeps: a stage may not resume from a cache point after it set one.
  if (settings_.format != "docker") {
    return stage.instructions.size();
  }
  for (std::size_t j = 0; j < stage.instructions.size(); ++j) {
    const auto* onbuild =
        std::get_if<df::OnbuildInstruction>(&stage.instructions[j].value);
    if (onbuild != nullptr && onbuild->instruction) {
      return j;
    }
  }
  return stage.instructions.size();
}

std::optional<std::size_t> BuildRun::cached_prefix(const StageKeys& keys,
                                                   std::size_t count,
                                                   std::size_t limit) {
  if (keys.keys.empty()) {
    return std::nullopt;
  }
  auto& index = cache_index();
  for (std::size_t k = keys.keys.size(); k-- > 0;) {
    // A whole stage from the cache needs no container, so no `from`.
    if ((k == count || k <= limit) && index.find(keys.keys[k]) != nullptr) {
      return k;
    }
  }
  return std::nullopt;
}

void BuildRun::emit_cached(std::size_t stage, const df::Stage& source,
                           std::size_t count) {
  for (std::size_t j = 0; j < count; ++j) {
    emit(InstructionStarted{stage, j, shown_text(source.instructions[j], secrets_)});
    emit(InstructionComplete{stage, j, true});
    ++layer_count_;
  }
}

Result<void> BuildRun::run_steps(const df::Stage& stage, std::size_t position,
                                 std::size_t first, StageState& state,
                                 std::vector<BuildahCommand> prelude,
                                 const StageKeys& keys) {
  const auto& instructions = stage.instructions;
  // Planned ahead: a plan depends only on the state before the step, so
  // consecutive metadata-only steps can go to buildah together.
  std::vector<PlannedStep> plans;
  std::optional<BuildError> plan_error;
  StageState cursor = state;
  for (std::size_t j = first; j < instructions.size(); ++j) {
    auto planned = plan_step(instructions[j], cursor, scope_);
    if (!planned) {
      plan_error = std::move(planned).error();
      break;
    }
    cursor = planned->after;
    plans.push_back(std::move(*planned));
  }

  std::chrono::milliseconds work{0};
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
    const auto started = Clock::now();
    if (end - i > 1 ||
        (!prelude.empty() && is_metadata_only(instructions[j]))) {
      ORVANE_TRY_VOID(run_batch(
          stage, position, j,
          std::vector<PlannedStep>(plans.begin() + static_cast<long>(i),
                                   plans.begin() + static_cast<long>(end)),
          prelude));
    } else {
      for (const auto& command : prelude) {
        const auto configured = runner_->execute_checked(command);
        if (!configured) {
          return std::unexpected(std::move(configured).error());
        }
      }
      ORVANE_TRY_VOID(run_step(instructions[j], plans[i], position, j, false));
    }
    prelude.clear();
    state = plans[end - 1].after;
    work += since(started);
    i = end;

    // A cache point here saves a rebuild the steps since the last one.
    const std::size_t at = first + end;
    if (cache_enabled() && at < instructions.size() && at < keys.keys.size() &&
        cache_point_rule_(work, commit_cost_) &&
        claim_cache_key(shared_runner_, keys.keys[at])) {
      const auto image = commit(
          state.container, cache_image_name(keys.keys[at]), Container::keep);
      if (!image) {
        return std::unexpected(std::move(image).error());
      }
      cache_index().insert(keys.keys[at], *image);
      log::debug(log::kBuilder, "Cache point after instruction " +
                                    std::to_string(at - 1) + " of stage " +
                                    stage.identifier());
      work = std::chrono::milliseconds{0};
    }
  }
  if (plan_error) {
    const std::size_t j = first + plans.size();
    emit(InstructionStarted{position, j, shown_text(instructions[j], secrets_)});
    return std::unexpected(std::move(*plan_error));
  }
  for (const auto& command : prelude) {
    const auto configured = runner_->execute_checked(command);
    if (!configured) {
      return std::unexpected(std::move(configured).error());
    }
  }
  return {};
}

Result<void> BuildRun::run_step(const df::Instruction& instruction,
                                const PlannedStep& planned, std::size_t stage,
                                std::size_t index, bool started) {
  if (!started) {
    emit(InstructionStarted{stage, index, shown_text(instruction, secrets_)});
  }
  // Mount points the step will create, to be removed after it as bud does.
  const std::string& container = planned.after.container;
  std::optional<std::filesystem::path> root;
  std::vector<std::string> created;
  if (!planned.mount_targets.empty()) {
    root = container_root(container);
    if (root) {
      created = missing_targets(*root, planned.mount_targets);
    }
  }
  const auto sink = [this](std::string_view line, bool is_stderr) {
    emit(Output{std::string(line), is_stderr});
  };
  for (auto command : planned.commands) {
    command.mask(secrets_);  // the failure below prints it
    const auto output = runner_->execute_streaming(command, sink);
    if (!output) {
      return std::unexpected(std::move(output).error());
    }
    if (!output->success()) {
      emit(BuildFailed{output->stderr_text});
      return fail(BuildahExecution{command.to_command_string(),
                                   output->exit_code, output->stderr_text});
    }
  }
  if (root) {
    remove_empty_targets(*root, created);
  }
  emit(InstructionComplete{stage, index, false});
  ++layer_count_;
  return {};
}

Result<void> BuildRun::run_batch(const df::Stage& stage, std::size_t position,
                                 std::size_t first,
                                 const std::vector<PlannedStep>& steps,
                                 const std::vector<BuildahCommand>& prelude) {
  const std::string& container = steps.front().after.container;
  ConfigBatch batch(container);
  batch.add(prelude);
  for (const auto& step : steps) {
    batch.add(step.commands);
  }
  std::vector<BuildahCommand> commands;
  if (auto merged = batch.config_command()) {
    commands.push_back(std::move(*merged));
  }
  for (const auto& command : batch.other_commands()) {
    commands.push_back(command);
  }

  emit(InstructionStarted{position, first,
                          shown_text(stage.instructions[first], secrets_)});
  std::vector<buildah::CommandOutput> outputs;
  bool failed = false;
  for (const auto& command : commands) {
    auto output = runner_->execute(command);
    if (!output) {
      return std::unexpected(std::move(output).error());
    }
    if (!output->success()) {
      failed = true;
      break;
    }
    outputs.push_back(std::move(*output));
  }
  if (!failed) {
    for (const auto& output : outputs) {
      for (const auto line : lines(output.stdout_text)) {
        emit(Output{buildah::mask_secrets(line, secrets_), false});
      }
      for (const auto line : lines(output.stderr_text)) {
        emit(Output{buildah::mask_secrets(line, secrets_), true});
      }
    }
    for (std::size_t k = 0; k < steps.size(); ++k) {
      if (k > 0) {
        emit(InstructionStarted{
            position, first + k,
            shown_text(stage.instructions[first + k], secrets_)});
      }
      emit(InstructionComplete{position, first + k, false});
      ++layer_count_;
    }
    return {};
  }

  // Which step buildah refuses only shows when they go one at a time.
  log::debug(log::kBuilder,
             "Merged buildah config failed; applying the steps one by one");
  for (const auto& command : prelude) {
    const auto configured = runner_->execute_checked(command);
    if (!configured) {
      return std::unexpected(std::move(configured).error());
    }
  }
  for (std::size_t k = 0; k < steps.size(); ++k) {
    ORVANE_TRY_VOID(run_step(stage.instructions[first + k], steps[k], position,
                             first + k, k == 0));
  }
  return {};
}

Result<std::string> BuildRun::commit(const std::string& container,
                                     const std::string& name, Container after) {
  BuildahCommand command =
      BuildahCommand::commit(container, name, settings_.format, false);
  if (after == Container::remove) {
    // The container goes with the commit, which saves a `buildah rm`.
    command.args.insert(command.args.begin() + 1, "--rm");
  }
  const auto started = Clock::now();
  const auto committed = runner_->execute_checked(command);
  if (!committed) {
    return std::unexpected(std::move(committed).error());
  }
  commit_cost_ = since(started);
  if (after == Container::remove) {
    std::erase(containers_, container);
    roots_.erase(container);
  }
  return trimmed(committed->stdout_text);
}

Result<void> BuildRun::finish_stage(const df::Stage& stage, bool last,
                                    const StageState& state,
                                    const StageKeys& keys) {
  const std::size_t count = stage.instructions.size();
  std::optional<std::string> key;
  if (cache_enabled() && count < keys.keys.size() &&
      claim_cache_key(shared_runner_, keys.keys[count])) {
    key = keys.keys[count];
  }
  if (last) {
    // Committed under its final name in finish().
    final_container_ = state.container;
    final_key_ = std::move(key);
    return {};
  }
  const auto image =
      commit(state.container,
             key ? cache_image_name(*key) : stage_image_name(build_id_, stage),
             Container::remove);
  if (!image) {
    if (!key && image.error().is<Interrupted>()) {
      // The commit may have finished just before it was stopped; the
      // name is this build's own, so removing it is always safe.
      intermediate_images_.push_back(stage_image_name(build_id_, stage));
    }
    return std::unexpected(std::move(image).error());
  }
  if (key) {
    cache_index().insert(*key, *image);
  } else {
    intermediate_images_.push_back(*image);
  }
  record_stage(stage, *image, state.config);
  return {};
}

void BuildRun::record_stage(const df::Stage& stage, const std::string& image,
                            const ImageConfig& stage_config) {
  const std::string index = std::to_string(stage.index);
  // What a later FROM of this stage finds in the committed image: only the
  // Docker format keeps a SHELL.
  ImageConfig config = stage_config;
  if (settings_.format != "docker") {
    config.shell.clear();
  }
  if (stage.name) {
    // References match the name as written or in lower case, as in
    // buildah bud.
    for (const auto& name : {*stage.name, text::to_lower_ascii(*stage.name)}) {
      scope_.stage_images.set(name, image);
      stage_configs_[name] = config;
      stage_names_.push_back(name);
    }
  }
  scope_.stage_images.set(index, image);
  stage_configs_[index] = config;
}

Result<BuildResult> BuildRun::finish() {
  if (!final_container_ && !final_image_) {
    return fail(InvalidInstruction{"build", "No stages to build"});
  }
  std::vector<std::string> names = settings_.tags;
  if (names.empty()) {
    names.push_back("orvane-build:" + std::to_string(unix_seconds()));
  }
  std::string image_id;
  std::vector<std::string> to_tag;
  if (final_image_) {
    image_id = *final_image_;
    to_tag = names;
  } else {
    const auto committed =
        commit(*final_container_, names.front(), Container::remove);
    if (!committed) {
      return std::unexpected(std::move(committed).error());
    }
    image_id = *committed;
    to_tag.assign(names.begin() + 1, names.end());
    if (final_key_) {
      // The final image is also the last stage's cache entry.
      to_tag.push_back(cache_image_name(*final_key_));
    }
  }
  if (!to_tag.empty()) {
    BuildahCommand tag("tag");
    tag.arg(image_id);
    for (const auto& name : to_tag) {
      tag.arg(name);
    }
    Result<buildah::CommandOutput> tagged;
    {
      // buildah tag reads an image's names and writes them back whole, so
      // two at once on one image can lose a name; the builds of a pipeline
      // share cache images.
      static std::mutex tagging;
      const std::lock_guard lock(tagging);
      tagged = runner_->execute_checked(tag);
    }
    if (!tagged) {
      return std::unexpected(std::move(tagged).error());
    }
  }
  if (final_key_) {
    cache_index().insert(*final_key_, image_id);
  }
  if (final_image_) {
    log::info(log::kBuilder, "Final image taken from the cache: " +
                                 names.front() + " (" + image_id + ")");
  } else {
    log::info(log::kBuilder, "Committed final image: " + names.front() + " (" +
                                 image_id + ")");
  }
  for (std::size_t i = 1; i < settings_.tags.size(); ++i) {
    log::debug(log::kBuilder, "Applied tag: " + settings_.tags[i]);
  }

  clean_up();

  if (settings_.push) {
    for (const auto& tag : settings_.tags) {
      const auto pushed =
          runner_->execute_checked(BuildahCommand("push").arg(tag));
      if (!pushed) {
        return std::unexpected(std::move(pushed).error());
      }
      log::info(log::kBuilder, "Pushed image: " + tag);
    }
  }

  const auto ms = static_cast<std::uint64_t>(
      std::max<std::int64_t>(since(start_).count(), 0));
  emit(BuildComplete{image_id});
  log::info(log::kBuilder, "Build completed in " + std::to_string(ms) +
                               "ms: " + image_id + " with " +
                               std::to_string(settings_.tags.size()) + " tags");
  return BuildResult{image_id, settings_.tags, layer_count_, ms};
}

std::optional<std::filesystem::path> BuildRun::container_root(
    const std::string& container) {
  const auto known = roots_.find(container);
  if (known != roots_.end()) {
    return known->second;
  }
  std::optional<std::filesystem::path> root;
  const auto mounted = runner_->execute(BuildahCommand("mount").arg(container));
  if (mounted && mounted->success() && !trimmed(mounted->stdout_text).empty()) {
    root = trimmed(mounted->stdout_text);
  } else {
    log::debug(log::kBuilder, "Cannot mount container " + container +
                                  "; RUN mount points stay in the image");
  }
  roots_[container] = root;
  return root;
}

void BuildRun::remove_container(const std::string& container) {
  (void)cleanup_runner_->execute(
      BuildahCommand::rm(container));  // outcome ignored
  std::erase(containers_, container);
  roots_.erase(container);  // buildah reuses the names of removed containers
}

void BuildRun::clean_up() {
  // Removed in reverse order of creation; the images with one call, which
  // goes on past an image it cannot remove.
  for (auto it = containers_.rbegin(); it != containers_.rend(); ++it) {
    (void)cleanup_runner_->execute(BuildahCommand::rm(*it));
  }
  containers_.clear();
  roots_.clear();
  if (!intermediate_images_.empty()) {
    BuildahCommand rmi("rmi");
    for (const auto& image : intermediate_images_) {
      rmi.arg(image);
    }
    (void)cleanup_runner_->execute(rmi);
  }
  intermediate_images_.clear();
}

}  // namespace orvane_builder::image_build
