/*
 * Resolves what each stage starts from and remembers finished stages for the stages that follow.
 * resolve sorts FROM into scratch, an earlier stage (from_stage), a named build context, or an
 * image (resolve_image). resolve_image asks local storage through inspect_local according to the
 * pull policy and the platform built for. record files each committed stage under its name, its
 * lower-case name and its index; from_stage and stage_images read only entries of stages before a
 * given index. mutex_ guards the maps and is released before buildah runs, while inspect_mutex_
 * makes concurrent inspections of a base happen one at a time. A stage must be recorded before a
 * stage building on it is resolved, or from_stage fails with StageNotFound.
 */
#include "builder/image_build/stage_base.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "builder/image_build/platform.hpp"
#include "builder/image_build/variables.hpp"
#include "builder/layer_cache/layer_cache.hpp"
#include "builder/text.hpp"

namespace orvane_builder::image_build {

namespace df = dockerfile;
using buildah::BuildahCommand;

namespace {

// The platform `buildah inspect` shows for an image.
std::optional<Platform> image_platform(std::string_view json) {
  // With exceptions off, malformed JSON yields a discarded value, which is not an object, so the
  // result is nullopt.
  const auto document =
      nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
  if (!document.is_object()) {
    return std::nullopt;
  }
  // A missing "OCIv1" key gives an empty object, whose empty os and arch lead to nullopt; a
  // present non-object value is caught just below.
  const auto oci = document.value("OCIv1", nlohmann::json::object());
  if (!oci.is_object()) {
    return std::nullopt;
  }
  const auto text = [&oci](const char* key) {
    const auto it = oci.find(key);
    // Missing or non-string fields read as empty strings.
    return it != oci.end() && it->is_string() ? it->get<std::string>()
                                              : std::string();
  };
  Platform out{text("os"), text("architecture"), text("variant")};
  // The variant may be empty; os and architecture are both required.
  if (out.os.empty() || out.arch.empty()) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

bool is_local_name(std::string_view name) {
  return name.starts_with("localhost/");
}

StageBases::StageBases(std::shared_ptr<buildah::CommandRunner> runner,
                       std::optional<std::string> format, PullPolicy pull,
                       const BuildScope& scope)
    : runner_(std::move(runner)),
      format_(std::move(format)),
      pull_(pull),
      scope_(scope) {}

const StageBases::Recorded* StageBases::recorded(const std::string& name,
                                                 std::size_t before) const {
  const auto found = recorded_.find(name);
  // Entries of the stage at `before` or later are hidden. Example: with before 2, a name recorded
  // by stage 2 gives nullptr, so a stage never finds itself or a later one.
  if (found == recorded_.end() || found->second.stage >= before) {
    return nullptr;
  }
  return &found->second;
}

Result<StageBase> StageBases::from_stage(const std::string& name,
                                         std::size_t before) {
  // A unique_lock so that it can be released before inspect_local, which locks mutex_ itself and
  // runs buildah.
  std::unique_lock lock(mutex_);
  const Recorded* stage = recorded(name, before);
  if (stage == nullptr) {
    return fail(StageNotFound{name});
  }
  // The recorded image serves as both reference and id.
  StageBase base{stage->image, stage->config, stage->image};
  const bool triggers = stage->triggers;
  lock.unlock();
  // The image is inspected only when the recorded stage had ONBUILD triggers; otherwise the base
  // carries none.
  if (triggers) {
    // What the image holds, as for any base: its triggers and the settings
    // a copy without them loses.
    ORVANE_TRY_ASSIGN(const StageBase image, inspect_local(base.reference));
    base.triggers = image.triggers;
  }
  return base;
}

StringMap StageBases::stage_images(std::size_t before) const {
  const std::lock_guard lock(mutex_);
  StringMap out;
  // Both the name entries and the index entries of each earlier stage are returned, so a lookup
  // works by either.
  for (const auto& [name, stage] : recorded_) {
    if (stage.stage < before) {
      out.set(name, stage.image);
    }
  }
  return out;
}

Result<std::optional<Platform>> StageBases::foreign_platform(
    const df::Stage& stage) const {
  const auto& target = scope_.global_args.target();
  // Without --platform the build's own target applies.
  if (!stage.platform) {
    return target;
  }
  // The platform arguments serve FROM without being declared.
  StringMap variables;
  for (const char* name :
       {"TARGETPLATFORM", "TARGETOS", "TARGETARCH", "TARGETVARIANT",
        "BUILDPLATFORM", "BUILDOS", "BUILDARCH", "BUILDVARIANT"}) {
    variables.set(name, *predefined_platform_arg(name, target));
  }
  // Global ARG values are merged in after the eight platform arguments.
  variables.merge(scope_.global_args.values());
  ORVANE_TRY_ASSIGN(const std::string wanted,
                    expand_word(*stage.platform, variables, scope_.escape));
  // A platform the host builds gives an empty optional, which means no foreign platform.
  if (host_builds(wanted)) {
    return std::optional<Platform>();
  }
  const auto parsed = parse_platform(wanted);
  if (!parsed) {
    return fail(InvalidInstruction{
        "FROM", "'" + wanted + "' is not a platform: expected os/arch[/variant]"});
  }
  return parsed;
}

Result<StageBase> StageBases::resolve(const df::Stage& stage) {
  ORVANE_TRY_ASSIGN(const auto foreign, foreign_platform(stage));
  // Shared by the literal scratch and by a word that expands to scratch.
  const auto scratch = [&foreign] {
    StageBase base{"scratch", ImageConfig{}, "scratch"};
    if (foreign) {
      base.platform = foreign->text();
      // Keys of one scratch differ by the platform it is made for.
      base.id = "scratch " + foreign->text();
    }
    return base;
  };
  if (std::holds_alternative<df::ImageRef::Scratch>(stage.base_image.value)) {
    return scratch();
  }
  if (const auto* ref =
          std::get_if<df::ImageRef::Stage>(&stage.base_image.value)) {
    return from_stage(ref->name, stage.index);
  }

  // Global ARGs may name the image.
  ORVANE_TRY_ASSIGN(const std::string written,
                    expand_word(stage.base_image.to_string(),
                                scope_.global_args.values(), scope_.escape));
  const df::ImageRef image = df::ImageRef::parse(written);
  if (std::holds_alternative<df::ImageRef::Scratch>(image.value)) {
    return scratch();
  }
  const auto& registry = std::get<df::ImageRef::Registry>(image.value);
  if (registry.image.empty()) {
    return fail(InvalidInstruction{"FROM", "FROM requires an image name"});
  }
  // An earlier stage's name means that stage; then a named context.
  if (!registry.tag && !registry.digest) {
    bool named = false;
    {
      const std::lock_guard lock(mutex_);
      const Recorded* earlier = recorded(registry.image, stage.index);
      // Only name entries count: an index entry such as "0" is not taken as a stage here.
      named = earlier != nullptr && earlier->by_name;
    }
    if (named) {
      return from_stage(registry.image, stage.index);
    }
  }
  // Named contexts are looked up by the expanded word as written, tag included.
  if (const auto named = scope_.named_contexts.find(written);
      named != scope_.named_contexts.end()) {
    if (!named->second.image) {
      return fail(InvalidInstruction{
          "FROM",
          "build context '" + written + "' is a directory, not an image"});
    }
    // The context's value goes through the same platform and pull rules as any image name.
    return resolve_image(named->second.value, foreign);
  }
  return resolve_image(written, foreign);
}

Result<StageBase> StageBases::resolve_image(
    const std::string& written, const std::optional<Platform>& foreign) {
  // Parsed again because a named context's value may name scratch rather than a registry image.
  const df::ImageRef image = df::ImageRef::parse(written);
  if (!std::holds_alternative<df::ImageRef::Registry>(image.value)) {
    StageBase base{"scratch", ImageConfig{}, "scratch"};
    if (foreign) {
      base.platform = foreign->text();
      base.id = "scratch " + foreign->text();
    }
    return base;
  }
  if (foreign) {
    // Without network only a local image of that platform can serve; the
    // host cannot run its programs unless an emulator is registered.
    ORVANE_TRY_ASSIGN(StageBase local, inspect_local(written));
    // A config means the image was found locally; it must also report a platform that serves the
    // one wanted.
    if (local.config && local.image_platform &&
        platform_serves(*local.image_platform, *foreign)) {
      local.by_name = true;
      local.platform = foreign->text();
      return local;
    }
    std::string why = "no local image '" + written + "' for platform " +
                      foreign->text();
    if (local.config && local.image_platform) {
      why += " (the local one is for " + local.image_platform->text() + ")";
    }
    return fail(InvalidInstruction{
        "FROM", why + "; bases for a platform other than the host's (" +
                    host_platform().text() +
                    ") are used only from local storage"});
  }
  // An image in local storage under the name as written is used from there,
  // unless the pull policy asks the registry first.
  const bool ask_registry =
      pull_ == PullPolicy::always || pull_ == PullPolicy::newer;
  // Example: with never and no local image the build fails; with any policy other than never,
  // always or newer and no local image, the image is pulled.
  if (!ask_registry || is_local_name(written)) {
    ORVANE_TRY_ASSIGN(StageBase local, inspect_local(written));
    if (local.config) {
      local.by_name = true;
      return local;
    }
    // With always or newer, a localhost/ name missing locally falls through to a pull of its
    // qualified name.
    if (pull_ == PullPolicy::never) {
      return fail(InvalidInstruction{
          "FROM", "image '" + written +
                      "' is not in local storage and --pull=never forbids "
                      "pulling it"});
    }
  }
  const auto qualified = image.qualify();
  const auto& q = std::get<df::ImageRef::Registry>(qualified.value);
  std::string reference = qualified.to_string();
  // Example: a name with neither tag nor digest gets ":latest" appended after qualification.
  if (!q.tag && !q.digest) {
    reference += ":latest";
  }
  // No config and no id: the caller pulls the reference; by_name puts it under the pull policy.
  return StageBase{std::move(reference), std::nullopt, std::nullopt, true};
}

Result<StageBase> StageBases::inspect_local(const std::string& written) {
  // Held for the whole inspection, buildah included, so two stages asking for one base wait for a
  // single inspection; mutex_ is held only in short blocks.
  const std::lock_guard inspecting(inspect_mutex_);
  {
    const std::lock_guard lock(mutex_);
    const auto known = local_bases_.find(written);
    if (known != local_bases_.end()) {
      return known->second;
    }
    // A name found missing is answered once from the cache and then dropped. Example: the first
    // lookup runs buildah and marks it missing, the second returns an empty base and clears the
    // mark, the third runs buildah again.
    if (missing_.erase(written) != 0) {
      return StageBase{};
    }
  }
  ORVANE_TRY_ASSIGN(
      const auto local,
      runner_->execute(
          BuildahCommand("inspect").arg("--type").arg("image").arg(written)));
  // Any failure of buildah inspect counts as the image being absent, and the name is marked
  // missing.
  if (!local.success()) {
    const std::lock_guard lock(mutex_);
    missing_.insert(written);
    return StageBase{};  // not in local storage
  }
  ORVANE_TRY_ASSIGN(auto config,
                    ImageConfig::from_inspect_json(local.stdout_text));
  // The reference is trimmed, but the cache key stays the name as written.
  StageBase base{std::string(text::trim_ascii(written)), std::move(config),
                 layer_cache::inspected_image_id(local.stdout_text)};
  base.triggers = read_triggers(local.stdout_text);
  base.image_platform = image_platform(local.stdout_text);
  const std::lock_guard lock(mutex_);
  local_bases_[written] = base;
  return base;
}

void StageBases::record(const df::Stage& stage, const std::string& image,
                        const ImageConfig& stage_config) {
  // The decimal index is the key that index references ("0", "1") find in stage_images and
  // earlier_stage.
  const std::string index = std::to_string(stage.index);
  // What a later FROM of this stage finds in the committed image: only the
  // Docker format keeps a SHELL.
  ImageConfig config = stage_config;
  // An unset format also compares unequal to "docker", so SHELL is cleared then too.
  if (format_ != "docker") {
    config.shell.clear();
  }
  // Only the Docker format keeps ONBUILD.
  const bool triggers =
      format_ == "docker" &&
      std::any_of(stage.instructions.begin(), stage.instructions.end(),
                  [](const df::Instruction& instruction) {
                    const auto* onbuild =
                        instruction.get_if<df::OnbuildInstruction>();
                    // Only an ONBUILD that carries an instruction counts as a trigger.
                    return onbuild != nullptr && onbuild->instruction;
                  });
  const std::lock_guard lock(mutex_);
  if (stage.name) {
    // References match the name as written or in lower case, as in
    // buildah bud.
    for (const auto& name : {*stage.name, text::to_lower_ascii(*stage.name)}) {
      recorded_[name] = Recorded{image, config, stage.index, true, triggers};
    }
  }
  // The index entry has by_name false, so resolve's image-name path does not take it.
  recorded_[index] = Recorded{image, config, stage.index, false, triggers};
}

}  // namespace orvane_builder::image_build
