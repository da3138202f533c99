/*
 * Converts a KImage model into the Dockerfile instruction model, so the build can handle it like a
 * parsed Dockerfile. kimage_to_dockerfile chooses base mode, which gives one stage built from the
 * top-level keys, or stages mode, which gives one stage per entry with the top-level keys other
 * than steps appended to the last stage. append_instructions emits each key's instructions in a
 * fixed order and uses convert_step, convert_expose and convert_healthcheck for the composite
 * keys. The first error met stops the conversion and is returned.
 */
#include "builder/kimage/converter.hpp"

#include <string>
#include <unordered_set>

#include "builder/duration.hpp"
#include "builder/text.hpp"

namespace orvane_builder::kimage {
namespace {

namespace df = dockerfile;

// Every conversion error is returned as a KImagefileValidation failure carrying `message`.
std::unexpected<BuildError> invalid(std::string message) {
  return fail(KImagefileValidation{std::move(message)});
}

// The exec form keeps the argv list as given; otherwise the variant has to hold a Shell, since
// std::get throws for any other alternative.
df::ShellOrExec to_shell_or_exec(const KCommand& command) {
  if (const auto* exec = std::get_if<KCommand::Exec>(&command.value)) {
    return df::ShellOrExec::exec(exec->argv);
  }
  return df::ShellOrExec::shell(
      std::get<KCommand::Shell>(command.value).command);
}

std::vector<std::string> to_sources(const KCopySources& sources) {
  if (const auto* many = std::get_if<KCopySources::Multiple>(&sources.value)) {
    return many->paths;
  }
  return {std::get<KCopySources::Single>(sources.value).path};
}

// An empty value means an ARG with no default, so `A: ""` gives `ARG A` rather than `ARG A=`.
df::ArgInstruction to_arg(const std::string& name, const std::string& value) {
  df::ArgInstruction arg{name, std::nullopt};
  if (!value.empty()) {
    arg.default_value = value;
  }
  return arg;
}

// The comparison is exact, so any other text, such as "SHARED", and an unset value all give
// locked.
df::CacheSharing to_sharing(const std::optional<std::string>& sharing) {
  if (sharing == "shared") {
    return df::CacheSharing::shared;
  }
  if (sharing == "private") {
    return df::CacheSharing::private_;
  }
  return df::CacheSharing::locked;
}

// An absent field succeeds with an empty optional. An unparsable one fails with a message such as
// "invalid healthcheck interval '5x': " followed by the parser's reason.
Result<std::optional<df::Duration>> duration_field(
    const std::optional<std::string>& text, std::string_view label) {
  if (!text) {
    return std::optional<df::Duration>();
  }
  auto parsed = parse_duration(*text, DurationSyntax::kimagefile);
  if (!parsed) {
    return invalid("invalid " + std::string(label) + " '" + *text +
                   "': " + parsed.error());
  }
  return std::optional<df::Duration>(*parsed);
}

// The keys of a stage (or of the top level) that become instructions.
struct StageKeys {
  const StringMap* args = nullptr;  // stage keys only
  // append_instructions dereferences this pointer and every one after it without a check, so only
  // args and steps may be null.
  const StringMap* env = nullptr;
  const std::optional<std::string>* workdir = nullptr;
  const std::vector<KStep>* steps =
      nullptr;  // not for the keys appended to the last stage
  const StringMap* labels = nullptr;
  const std::optional<KExpose>* expose = nullptr;
  const std::optional<std::string>* user = nullptr;
  const std::vector<std::string>* volumes = nullptr;
  const std::optional<KHealthcheck>* healthcheck = nullptr;
  const std::optional<std::string>* stopsignal = nullptr;
  const std::optional<KCommand>* entrypoint = nullptr;
  const std::optional<KCommand>* cmd = nullptr;
};

// The initialisers follow the member order of StageKeys, so the keys map one to one.
StageKeys keys_of(const KStage& stage) {
  return StageKeys{&stage.args,       &stage.env,        &stage.workdir,
                   &stage.steps,      &stage.labels,     &stage.expose,
                   &stage.user,       &stage.volumes,    &stage.healthcheck,
                   &stage.stopsignal, &stage.entrypoint, &stage.cmd};
}

StageKeys top_level_keys(const KImage& image) {
  // The top level gives no per-stage args here; image.args become global ARGs in
  // kimage_to_dockerfile.
  return StageKeys{nullptr,           &image.env,        &image.workdir,
                   &image.steps,      &image.labels,     &image.expose,
                   &image.user,       &image.volumes,    &image.healthcheck,
                   &image.stopsignal, &image.entrypoint, &image.cmd};
}

// Appends the instructions of `keys` in their fixed order.
Result<void> append_instructions(const StageKeys& keys,
                                 std::vector<df::Instruction>& out) {
  // The order is: args, env, workdir, steps, labels, expose, user, volumes, healthcheck,
  // stopsignal, entrypoint, cmd. Because of this, the steps run after the key's ENV and WORKDIR
  // but before its USER. A null args or steps pointer is skipped; an empty map or list and an
  // unset optional emit nothing.
  if (keys.args) {
    for (const auto& [name, value] : *keys.args) {
      out.push_back({to_arg(name, value)});
    }
  }
  if (!keys.env->empty()) {
    out.push_back({df::EnvInstruction{*keys.env}});
  }
  if (*keys.workdir) {
    out.push_back({df::WorkdirInstruction{**keys.workdir}});
  }
  if (keys.steps) {
    for (const auto& step : *keys.steps) {
      ORVANE_TRY_ASSIGN(auto instruction, convert_step(step));
      out.push_back(std::move(instruction));
    }
  }
  if (!keys.labels->empty()) {
    out.push_back({df::LabelInstruction{*keys.labels}});
  }
  if (*keys.expose) {
    // A single expose key may produce several EXPOSE instructions, one per port.
    ORVANE_TRY_ASSIGN(auto ports, convert_expose(**keys.expose));
    out.insert(out.end(), ports.begin(), ports.end());
  }
  if (*keys.user) {
    out.push_back({df::UserInstruction{**keys.user}});
  }
  if (!keys.volumes->empty()) {
    out.push_back({df::VolumeInstruction{*keys.volumes}});
  }
  if (*keys.healthcheck) {
    ORVANE_TRY_ASSIGN(auto check, convert_healthcheck(**keys.healthcheck));
    out.push_back(std::move(check));
  }
  if (*keys.stopsignal) {
    out.push_back({df::StopsignalInstruction{**keys.stopsignal}});
  }
  if (*keys.entrypoint) {
    out.push_back(
        {df::EntrypointInstruction{to_shell_or_exec(**keys.entrypoint)}});
  }
  if (*keys.cmd) {
    out.push_back({df::CmdInstruction{to_shell_or_exec(**keys.cmd)}});
  }
  return {};
}

}  // namespace

// Only the first field that is set, checked in the order run, copy, add, env, workdir, user, is
// converted; any others on the same step are ignored. Cache mounts are attached only to a run
// step. A missing `to` gives an empty destination.
Result<df::Instruction> convert_step(const KStep& step) {
  if (step.run) {
    df::RunInstruction run{
        to_shell_or_exec(*step.run), {}, std::nullopt, std::nullopt};
    for (const auto& cache : step.cache) {
      run.mounts.push_back({df::RunMount::Cache{
          cache.target, cache.id, to_sharing(cache.sharing), cache.readonly}});
    }
    return df::Instruction{std::move(run)};
  }
  if (step.copy) {
    return df::Instruction{df::CopyInstruction{to_sources(*step.copy),
                                               step.to.value_or(""),
                                               step.from,
                                               step.owner,
                                               step.chmod,
                                               false,
                                               {}}};
  }
  if (step.add) {
    // A `from` on an add step has no counterpart and is dropped.
    return df::Instruction{
        df::AddInstruction{to_sources(*step.add), step.to.value_or(""),
                           step.owner, step.chmod, false, std::nullopt, false}};
  }
  if (step.env) {
    return df::Instruction{df::EnvInstruction{*step.env}};
  }
  if (step.workdir) {
    return df::Instruction{df::WorkdirInstruction{*step.workdir}};
  }
  if (step.user) {
    return df::Instruction{df::UserInstruction{*step.user}};
  }
  return invalid(
      "step has no recognised instruction (run, copy, add, env, workdir, "
      "user)");
}

// A bare number is TCP. A "<port>/<protocol>" text such as "53/udp" gives port 53 over UDP. The
// protocol is compared lowercased, so "UDP" also means UDP, and any other protocol text, including
// an empty one, falls back to TCP. A port above 65535, as in "70000/tcp", or text that is not a
// number fails.
Result<std::vector<df::Instruction>> convert_expose(const KExpose& expose) {
  if (const auto* single = std::get_if<KExpose::Single>(&expose.value)) {
    return std::vector<df::Instruction>{
        {df::ExposeInstruction{single->port, df::ExposeProtocol::tcp}}};
  }
  std::vector<df::Instruction> out;
  for (const auto& spec : std::get<KExpose::Multiple>(expose.value).ports) {
    if (const auto* number = std::get_if<KPortSpec::Number>(&spec.value)) {
      out.push_back(
          {df::ExposeInstruction{number->port, df::ExposeProtocol::tcp}});
      continue;
    }
    const std::string& text =
        std::get<KPortSpec::WithProtocol>(spec.value).spec;
    const std::size_t slash = text.find('/');
    if (slash == std::string::npos) {
      return invalid("invalid port spec '" + text +
                     "', expected format '<port>/<protocol>'");
    }
    const std::string port_text = text.substr(0, slash);
    std::uint64_t port = 0;
    if (!text::parse_unsigned(port_text, 65535, port)) {
      return invalid("invalid port number: '" + port_text + "'");
    }
    const auto protocol = text::to_lower_ascii(text.substr(slash + 1)) == "udp"
                              ? df::ExposeProtocol::udp
                              : df::ExposeProtocol::tcp;
    // The cast keeps the value, because parsing bounded the port at 65535.
    out.push_back(
        {df::ExposeInstruction{static_cast<std::uint16_t>(port), protocol}});
  }
  return out;
}

// Durations are parsed in the order interval, timeout, start_period, so the first bad one is the
// one reported; an absent duration stays unset, and retries are copied unchanged.
Result<df::Instruction> convert_healthcheck(const KHealthcheck& check) {
  df::HealthcheckInstruction::Check out;
  out.command = to_shell_or_exec(check.cmd);
  ORVANE_TRY_ASSIGN(auto interval,
                    duration_field(check.interval, "healthcheck interval"));
  ORVANE_TRY_ASSIGN(auto timeout,
                    duration_field(check.timeout, "healthcheck timeout"));
  ORVANE_TRY_ASSIGN(
      auto start_period,
      duration_field(check.start_period, "healthcheck start_period"));
  out.interval = interval;
  out.timeout = timeout;
  out.start_period = start_period;
  out.retries = check.retries;
  return df::Instruction{df::HealthcheckInstruction{std::move(out)}};
}

Result<df::Dockerfile> kimage_to_dockerfile(const KImage& image) {
  df::Dockerfile out;
  // The global args are sorted, so their order does not depend on the map's iteration order.
  for (const auto& [name, value] : image.args.sorted()) {
    out.global_args.push_back(to_arg(name, value));
  }
  // When `base` is set, base mode wins and `stages` is never read.
  if (image.base) {
    df::Stage stage;
    stage.index = 0;
    stage.base_image = df::ImageRef::parse(*image.base);
    stage.platform = image.platform;
    ORVANE_TRY_VOID(
        append_instructions(top_level_keys(image), stage.instructions));
    out.stages.push_back(std::move(stage));
    return out;
  }
  if (!image.stages) {
    if (image.build) {
      return invalid(
          "KImage has 'build' set but it was not resolved to a 'base' image. "
          "This is an "
          "internal error \u2014 build directives must be resolved before "
          "conversion.");
    }
    return invalid(
        "KImage must have 'base', 'build', or 'stages' set to convert to a "
        "Dockerfile");
  }
  // All stage names are collected first, so a base naming any stage, including a later one,
  // becomes a stage reference; with stages "builder" and "final", a `final` whose base is
  // "builder" refers to that stage instead of parsing an image named builder.
  std::unordered_set<std::string_view> names;
  for (const auto& entry : *image.stages) {
    names.insert(entry.first);
  }
  const auto& stages = *image.stages;
  for (std::size_t i = 0; i < stages.size(); ++i) {
    const auto& [name, kstage] = stages[i];
    if (!kstage.base) {
      if (kstage.build) {
        return invalid("stage '" + name +
                       "': 'build' directive was not resolved to a 'base' "
                       "image. This is an "
                       "internal error.");
      }
      return invalid("stage '" + name + "': must have 'base' or 'build' set");
    }
    df::Stage stage;
    stage.index = i;
    stage.name = name;
    stage.base_image = names.contains(*kstage.base)
                           ? df::ImageRef{df::ImageRef::Stage{*kstage.base}}
                           : df::ImageRef::parse(*kstage.base);
    stage.platform = kstage.platform;
    ORVANE_TRY_VOID(append_instructions(keys_of(kstage), stage.instructions));
    // Only the last stage receives the top-level keys, with steps cleared, so top-level steps have
    // no effect in stages mode.
    if (i + 1 == stages.size()) {
      StageKeys top = top_level_keys(image);
      top.steps = nullptr;
      ORVANE_TRY_VOID(append_instructions(top, stage.instructions));
    }
    out.stages.push_back(std::move(stage));
  }
  return out;
}

}  // namespace orvane_builder::kimage
