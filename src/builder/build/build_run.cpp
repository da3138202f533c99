/*
 * Runs one image build through buildah. run() loads the Dockerfile through the loader, builds
 * every stage up to and including an optional target, and finishes by committing the last stage's
 * container under the first tag, applying the other tags, removing containers and intermediate
 * images and optionally pushing. For each stage, a container is created from the resolved base and
 * each instruction's planned buildah commands run in it. Stages that are named or not last are
 * committed as intermediate images, recorded in scope_.stage_images, stage_configs_ and
 * stage_names_, where resolve_base looks them up for later FROMs. containers_ and
 * intermediate_images_ collect what clean_up removes. Secret build-arg values are masked in
 * displayed text, in commands and in the runner's output.
 */
#include "builder/build/build_run.hpp"

#include <algorithm>
#include <system_error>

#include "builder/build/build_id.hpp"
#include "builder/build/context_source.hpp"
#include "builder/build/mount_targets.hpp"
#include "builder/build/secret_args.hpp"
#include "builder/build/source.hpp"
#include "builder/build/variables.hpp"
#include "builder/buildah/masking_runner.hpp"
#include "builder/log.hpp"
#include "builder/text.hpp"

namespace orvane_builder::build {
namespace {

namespace df = dockerfile;
using buildah::BuildahCommand;

std::string trimmed(std::string_view text) {
  // Copies the trimmed text, since the trim returns a view into its argument.
  return std::string(text::trim_ascii(text));
}

std::uint64_t unix_seconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now).count();
  // A clock set before the epoch gives 0 rather than wrapping when cast to unsigned.
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

// Image names must be lower case; stage names need not be.
std::string stage_image_name(const std::string& build_id,
                             const df::Stage& stage) {
  // For example, build id `abc` and stage `Builder` give `orvane-build-abc-stage-builder`.
  return "orvane-build-" + build_id + "-stage-" +
         text::to_lower_ascii(stage.identifier());
}

// The instruction as the displays show it: a secret mount's id names the
// secret, so it is not shown, nor is a secret value written into the file.
std::string shown_text(const df::Instruction& instruction,
                       const std::vector<std::string>& secrets) {
  const auto* run = std::get_if<df::RunInstruction>(&instruction.value);
  // Only RUN can hold secret mounts; other instructions just have secret values masked in their
  // debug text.
  if (run == nullptr) {
    return buildah::mask_secrets(instruction.debug_text(), secrets);
  }
  // Works on a copy so the instruction that is executed keeps its real mount ids; e.g.
  // `--mount=type=secret,id=npmrc` is shown with `id=****`.
  df::RunInstruction copy = *run;
  for (auto& mount : copy.mounts) {
    if (auto* secret = std::get_if<df::RunMount::Secret>(&mount.value)) {
      secret->id = "****";
    }
  }
  return buildah::mask_secrets(df::Instruction{std::move(copy)}.debug_text(),
                               secrets);
}

}  // namespace

// The initializers read settings_ and then secrets_, so those members must be initialized before
// runner_. The runner is wrapped in a masking runner only when some build arg holds a secret, and
// an empty loader falls back to load_source.
BuildRun::BuildRun(BuildSettings settings,
                   std::shared_ptr<buildah::CommandRunner> runner,
                   std::optional<EventSender> events, SourceLoader loader)
    : settings_(std::move(settings)),
      secrets_(secret_arg_values(settings_.build_args)),
      runner_(secrets_.empty() ? std::move(runner)
                               : std::make_shared<buildah::MaskingRunner>(
                                     std::move(runner), secrets_)),
      cleanup_runner_(runner_->without_cancellation()),
      events_(std::move(events)),
      loader_(loader ? std::move(loader) : SourceLoader(load_source)) {
  if (!cleanup_runner_) {
    // When the runner offers no cancellation-free variant, cleanup uses the same runner.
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
  // Any failure removes the containers and intermediate images created so far; a successful build
  // has already cleaned up in finish().
  auto result = run_build();
  if (!result) {
    clean_up();
  }
  return result;
}

Result<BuildResult> BuildRun::run_build() {
  // Start time for the elapsed milliseconds reported by finish().
  start_ = std::chrono::steady_clock::now();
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
    // With a target, the build covers every stage up to and including the first match, e.g. a
    // target matching the stage at position 2 gives count 3; earlier stages are built even if the
    // target does not use them.
    count = static_cast<std::size_t>(match - stages.begin()) + 1;
  }
  log::debug(log::kBuilder, "Building " + std::to_string(count) + " stages");

  // The scope must be ready before any stage, since resolve_base and plan_step read its arguments
  // and escape character.
  ORVANE_TRY_VOID(prepare_scope(*file));
  for (std::size_t i = 0; i < count; ++i) {
    // Only the final stage built is passed `last`, which keeps its container for finish().
    ORVANE_TRY_VOID(build_stage(file->stages[i], i, i + 1 == count));
  }
  return finish();
}

Result<void> BuildRun::prepare_scope(const df::Dockerfile& file) {
  std::error_code ec;
  // Canonicalizing fails when the context directory does not exist, which is reported as a context
  // read error.
  auto context = std::filesystem::canonical(settings_.context, ec);
  if (ec) {
    return fail(ContextRead{settings_.context.string(),
                            OsError::from_errno(ec.value())});
  }
  scope_.context = std::move(context);
  scope_.ignore_file = find_ignore_file(scope_.context);
  scope_.build_args = settings_.build_args;
  // Points at a member, so it stays valid for as long as this BuildRun exists.
  scope_.empty_dir = &empty_dir_;
  scope_.escape = file.escape;
  auto globals =
      ArgScope::global(file.global_args, settings_.build_args, scope_.escape);
  if (!globals) {
    return std::unexpected(std::move(globals).error());
  }
  scope_.global_args = std::move(*globals);
  return {};
}

Result<BuildRun::Base> BuildRun::resolve_base(const df::Stage& stage) {
  if (std::holds_alternative<df::ImageRef::Scratch>(stage.base_image.value)) {
    return Base{"scratch", ImageConfig{}};
  }
  // Finds a stage image committed by finish_stage; a stage without a recorded config gives an
  // empty one.
  auto from_stage = [&](const std::string& name) -> Result<Base> {
    const std::string* image = scope_.stage_images.find(name);
    if (image == nullptr) {
      return fail(StageNotFound{name});
    }
    const auto config = stage_configs_.find(name);
    return Base{*image, config != stage_configs_.end() ? config->second
                                                       : ImageConfig{}};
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
    return Base{"scratch", ImageConfig{}};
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
  const auto local = runner_->execute(
      BuildahCommand("inspect").arg("--type").arg("image").arg(*written));
  if (!local) {
    return std::unexpected(std::move(local).error());
  }
  if (local->success()) {
    auto config = ImageConfig::from_inspect_json(local->stdout_text);
    if (!config) {
      return std::unexpected(std::move(config).error());
    }
    return Base{trimmed(*written), std::move(*config)};
  }
  const auto qualified = image.qualify();
  const auto& q = std::get<df::ImageRef::Registry>(qualified.value);
  std::string reference = qualified.to_string();
  if (!q.tag && !q.digest) {
    reference += ":latest";
  }
  // A reference with neither tag nor digest gets `:latest`. The config stays unset, so
  // start_container inspects the new container instead.
  return Base{std::move(reference), std::nullopt};
}

Result<StageState> BuildRun::start_container(const df::Stage& stage) {
  auto base = resolve_base(stage);
  if (!base) {
    return std::unexpected(std::move(base).error());
  }
  const auto created =
      runner_->execute_checked(BuildahCommand("from").arg(base->reference));
  if (!created) {
    return std::unexpected(std::move(created).error());
  }
  StageState state;
  state.container = trimmed(created->stdout_text);
  // The container is recorded as soon as it exists, so clean_up removes it even if a later step of
  // this stage fails.
  containers_.push_back(state.container);
  log::debug(log::kBuilder, "Created container " + state.container +
                                " for stage " + stage.identifier() +
                                " (base: " + base->reference + ")");

  if (base->config) {
    state.config = std::move(*base->config);
  } else {
    const auto inspected = runner_->execute_checked(BuildahCommand("inspect")
                                                        .arg("--type")
                                                        .arg("container")
                                                        .arg(state.container));
    if (!inspected) {
      return std::unexpected(std::move(inspected).error());
    }
    auto config = ImageConfig::from_inspect_json(inspected->stdout_text);
    if (!config) {
      return std::unexpected(std::move(config).error());
    }
    state.config = std::move(*config);
  }
  // The default PATH is set both in the recorded config and, through a translated ENV instruction,
  // in the container itself.
  if (!state.config.env.contains("PATH")) {
    // As buildah bud does for a base that defines no PATH.
    df::EnvInstruction path;
    path.vars.set("PATH", std::string(kDefaultPath));
    state.config.env.set("PATH", std::string(kDefaultPath));
    for (const auto& command : BuildahCommand::from_instruction(
             state.container, df::Instruction{path})) {
      const auto configured = runner_->execute_checked(command);
      if (!configured) {
        return std::unexpected(std::move(configured).error());
      }
    }
  }
  return state;
}

Result<void> BuildRun::run_instruction(const df::Instruction& instruction,
                                       std::size_t stage, std::size_t index,
                                       StageState& state) {
  emit(InstructionStarted{stage, index, shown_text(instruction, secrets_)});
  // The key comes from the instruction as written, before the state changes.
  const std::string key = instruction.cache_key();

  auto planned = plan_step(instruction, state, scope_);
  if (!planned) {
    return std::unexpected(std::move(planned).error());
  }
  // Mount points the step will create, to be removed after it as bud does.
  std::optional<std::filesystem::path> root;
  std::vector<std::string> created;
  // The root is looked up only when the step has mount targets. missing_targets records which ones
  // do not yet exist, so only those the step itself creates are removed afterwards.
  if (!planned->mount_targets.empty()) {
    root = container_root(state.container);
    if (root) {
      created = missing_targets(*root, planned->mount_targets);
    }
  }
  const auto sink = [this](std::string_view line, bool is_stderr) {
    emit(Output{std::string(line), is_stderr});
  };
  for (auto& command : planned->commands) {
    // Masked before running so that the failure message built from to_command_string shows no
    // secret value.
    command.mask(secrets_);  // the failure below prints it
  }
  for (const auto& command : planned->commands) {
    const auto output = runner_->execute_streaming(command, sink);
    if (!output) {
      return std::unexpected(std::move(output).error());
    }
    if (!output->success()) {
      // A non-zero exit sends the child's stderr to the displays before the error is returned.
      emit(BuildFailed{output->stderr_text});
      return fail(BuildahExecution{command.to_command_string(),
                                   output->exit_code, output->stderr_text});
    }
  }
  if (root) {
    remove_empty_targets(*root, created);
  }
  // The stage state advances only after every command of the step has succeeded.
  state = std::move(planned->after);

  cache_chain_.record(stage, index, key);
  emit(InstructionComplete{stage, index, false});
  // Counts completed instructions across all stages, reported as the layer count.
  ++layer_count_;
  return {};
}

Result<void> BuildRun::build_stage(const df::Stage& stage, std::size_t position,
                                   bool last) {
  emit(StageStarted{position, stage.name, stage.base_image.to_string()});
  auto state = start_container(stage);
  if (!state) {
    return std::unexpected(std::move(state).error());
  }
  // Starts a new stage in the cache chain before any of its instructions are recorded.
  cache_chain_.start_stage();
  for (std::size_t j = 0; j < stage.instructions.size(); ++j) {
    ORVANE_TRY_VOID(
        run_instruction(stage.instructions[j], position, j, *state));
  }
  ORVANE_TRY_VOID(finish_stage(stage, last, *state));
  emit(StageComplete{position});
  return {};
}

Result<void> BuildRun::finish_stage(const df::Stage& stage, bool last,
                                    const StageState& state) {
  // An unnamed final stage is not committed here; finish() commits its container under the final
  // name.
  if (stage.name || !last) {
    const auto committed = runner_->execute_checked(BuildahCommand::commit(
        state.container, stage_image_name(build_id_, stage), settings_.format,
        false));
    if (!committed) {
      if (committed.error().is<Interrupted>()) {
        // The commit may have finished just before it was stopped; the
        // name is this build's own, so removing it is always safe.
        intermediate_images_.push_back(stage_image_name(build_id_, stage));
      }
      return std::unexpected(std::move(committed).error());
    }
    const std::string image = trimmed(committed->stdout_text);
    intermediate_images_.push_back(image);
    const std::string index = std::to_string(stage.index);
    // What a later FROM of this stage finds in the committed image: only the
    // Docker format keeps a SHELL.
    ImageConfig config = state.config;
    if (settings_.format != "docker") {
      // For example, with the OCI format a later FROM of this stage sees no SHELL.
      config.shell.clear();
    }
    if (stage.name) {
      // References match the name as written or in lower case, as in
      // buildah bud.
      for (const auto& name :
           {*stage.name, text::to_lower_ascii(*stage.name)}) {
        scope_.stage_images.set(name, image);
        stage_configs_[name] = config;
        stage_names_.push_back(name);
      }
    }
    // The stage's index is always registered too, so `FROM 0` can find the stage whether or not it
    // is named.
    scope_.stage_images.set(index, image);
    stage_configs_[index] = config;
  }
  if (last) {
    final_container_ = state.container;
  } else {
    // Only the final stage's container outlives its stage; the others are removed once committed.
    remove_container(state.container);
  }
  return {};
}

Result<BuildResult> BuildRun::finish() {
  if (!final_container_) {
    // No final container means no stage was built.
    return fail(InvalidInstruction{"build", "No stages to build"});
  }
  const std::string name =
      settings_.tags.empty() ? "orvane-build:" + std::to_string(unix_seconds())
                             : settings_.tags.front();
  const auto committed = runner_->execute_checked(
      BuildahCommand::commit(*final_container_, name, settings_.format, false));
  if (!committed) {
    return std::unexpected(std::move(committed).error());
  }
  const std::string image_id = trimmed(committed->stdout_text);
  log::info(log::kBuilder,
            "Committed final image: " + name + " (" + image_id + ")");

  // Tags after the first are added to the committed image by its id.
  for (std::size_t i = 1; i < settings_.tags.size(); ++i) {
    const auto tagged = runner_->execute_checked(
        BuildahCommand::tag(image_id, settings_.tags[i]));
    if (!tagged) {
      return std::unexpected(std::move(tagged).error());
    }
    log::debug(log::kBuilder, "Applied tag: " + settings_.tags[i]);
  }

  // Cleanup runs before pushing, so removing the final container does not wait on the pushes.
  clean_up();

  if (settings_.push) {
    // Only tags are pushed, so a build without tags pushes nothing.
    for (const auto& tag : settings_.tags) {
      const auto pushed =
          runner_->execute_checked(BuildahCommand("push").arg(tag));
      if (!pushed) {
        return std::unexpected(std::move(pushed).error());
      }
      log::info(log::kBuilder, "Pushed image: " + tag);
    }
  }

  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start_);
  const auto ms =
      static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
  emit(BuildComplete{image_id});
  log::info(log::kBuilder, "Build completed in " + std::to_string(ms) +
                               "ms: " + image_id + " with " +
                               std::to_string(settings_.tags.size()) + " tags");
  return BuildResult{image_id, settings_.tags, layer_count_, ms};
}

std::optional<std::filesystem::path> BuildRun::container_root(
    const std::string& container) {
  // Results are cached per container, failures included, so a container that cannot be mounted is
  // tried only once.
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
  // Removed in reverse order of creation; every image once.
  for (auto it = containers_.rbegin(); it != containers_.rend(); ++it) {
    (void)cleanup_runner_->execute(BuildahCommand::rm(*it));
  }
  containers_.clear();
  for (const auto& image : intermediate_images_) {
    (void)cleanup_runner_->execute(BuildahCommand("rmi").arg(image));
  }
  intermediate_images_.clear();
}

}  // namespace orvane_builder::build
