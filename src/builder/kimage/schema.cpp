/*
 * Reads KImagefile YAML into the KImage records and builds the file's JSON Schema from the same
 * key tables. Each RecordSpec and FormsSpec is used by a read_* function, through read_record or
 * read_untagged, and is also passed to render_json_schema by kimagefile_schema, so the reader and
 * the schema agree on keys and alternatives. Each record reader gives read_record a callback that
 * matches the key name and stores the converted value with assign. Nested values are read by their
 * own readers, starting from read_image. read_kimage is the entry point: it runs read_document
 * with read_image and keeps only the error's message.
 */
#include "builder/kimage/schema.hpp"

#include <functional>

#include "builder/error.hpp"
#include "builder/kimage/json_schema.hpp"
#include "builder/kimage/yaml_reader.hpp"

namespace orvane_builder::kimage {
namespace {

using K = FieldKind;

// The reader's tables: keys in declaration order, with what they hold.
const FormsSpec kCommandForms{
    "KCommand", {{"", K::strict_text}, {"", K::text_list}}};
// Each forms table lists its alternatives in the same order as the lambdas that the matching
// read_* function passes to read_untagged (here read_copy_sources: one text, then a list of
// texts). When an alternative is added, both must change together, or the schema and the reader
// stop agreeing.
const FormsSpec kCopySourcesForms{
    "KCopySources", {{"", K::strict_text}, {"", K::text_list}}};
const FormsSpec kPortSpecForms{
    "KPortSpec",
    {{"", K::port, {}, false}, {"", K::strict_text, {}, false}}};
// The second alternative is a record_list of KPortSpec, so each list item may itself be a port
// number or a text, as read_expose reads it through read_port_spec.
const FormsSpec kExposeForms{
    "KExpose",
    {{"", K::port, {}, false}, {"", K::record_list, "KPortSpec", false}}};
// The mapping alternative refers to kBuildContextSpec, which kimagefile_schema therefore lists
// under inline_records, the forms that are records.
const FormsSpec kBuildContextForms{
    "KBuildContext",
    {{"", K::strict_text, {}, false}, {"", K::record, "KBuildContext"}}};

// `context` is an alias of `workdir`, and both fill KBuildContext::Full::workdir. The callback in
// read_build_context tests only `workdir` and `file` and treats any other name as `args`.
const RecordSpec kBuildContextSpec{
    .name = "KBuildContext",
    .fields = {{"workdir", K::text}, {"file", K::text}, {"args", K::text_map}},
    .required = {},
    .aliases = {{"context", "workdir"}}};

// `target` is the one required key. The others may be left out, and `readonly` then keeps its
// default of false.
const RecordSpec kCacheMountSpec{
    .name = "KCacheMount",
    .fields = {{"target", K::text},
               {"id", K::text},
               {"sharing", K::text},
               {"readonly", K::boolean, {}, false}},
    .required = {"target"}};

// `cmd` is required and is read as a KCommand form. `retries` is a count, which read_healthcheck
// reads as an unsigned 32-bit value.
const RecordSpec kHealthcheckSpec{
    .name = "KHealthcheck",
    .fields = {{"cmd", K::forms, "KCommand"},
               {"interval", K::text},
               {"timeout", K::text},
               {"start_period", K::text},
               {"retries", K::count}},
    .required = {"cmd"}};

// No key is required in this record.
const RecordSpec kWasmSpec{.name = "KWasmConfig",
                           .fields = {{"target", K::text},
                                      {"optimize", K::boolean, {}, false},
                                      {"language", K::text},
                                      {"wit", K::text},
                                      {"output", K::text}}};

// At this level all six instruction types and the options are optional. The rule that a step has
// exactly one instruction type is applied later, by validate_step.
const RecordSpec kStepSpec{
    .name = "KStep",
    .fields = {{"run", K::forms, "KCommand"},
               {"copy", K::forms, "KCopySources"},
               {"add", K::forms, "KCopySources"},
               {"env", K::text_map},
               {"workdir", K::text},
               {"user", K::text},
               {"to", K::text},
               {"from", K::text},
               {"owner", K::text},
               {"chmod", K::text},
               {"cache", K::record_list, "KCacheMount"}}};

// The keys are listed in the order read_stage's callback tests them. The last key, `stopsignal`,
// is the one the callback reaches by falling through.
const RecordSpec kStageSpec{
    .name = "KStage",
    .fields = {{"base", K::text},
               {"build", K::forms, "KBuildContext"},
               {"platform", K::text},
               {"args", K::text_map},
               {"env", K::text_map},
               {"workdir", K::text},
               {"steps", K::record_list, "KStep"},
               {"labels", K::text_map},
               {"expose", K::forms, "KExpose"},
               {"user", K::text},
               {"entrypoint", K::forms, "KCommand"},
               {"cmd", K::forms, "KCommand"},
               {"volumes", K::text_list},
               {"healthcheck", K::record, "KHealthcheck"},
               {"stopsignal", K::text}}};

// As with kStageSpec, `args` is last because read_image's callback reaches it by falling through;
// a key added here needs its own branch there.
const RecordSpec kImageSpec{
    .name = "KImage",
    .fields = {{"version", K::text},
               {"runtime", K::text},
               {"base", K::text},
               {"build", K::forms, "KBuildContext"},
               {"steps", K::record_list, "KStep"},
               {"platform", K::text},
               {"stages", K::record_map, "KStage"},
               {"wasm", K::record, "KWasmConfig"},
               {"env", K::text_map},
               {"workdir", K::text},
               {"expose", K::forms, "KExpose"},
               {"cmd", K::forms, "KCommand"},
               {"entrypoint", K::forms, "KCommand"},
               {"user", K::text},
               {"labels", K::text_map},
               {"volumes", K::text_list},
               {"healthcheck", K::record, "KHealthcheck"},
               {"stopsignal", K::text},
               {"args", K::text_map}}};

// Assigns a read value to `field`, or hands the error on.
template <typename T, typename U>
ReadResult<void> assign(T& field, ReadResult<U> value) {
  // An error is passed on unchanged, so the caller sees the inner reader's message, and `field`
  // keeps its previous value.
  if (!value) {
    return std::unexpected(std::move(value).error());
  }
  field = std::move(*value);
  return {};
}

// An optional record or alternative: null and empty mean absent.
template <typename T>
ReadResult<std::optional<T>> read_optional(
    const YamlNode& node, ReadResult<T> (*read)(const YamlNode&)) {
  // Example: `run: ~` or an empty value gives an empty optional instead of a type error from the
  // record or form reader. The node is still visited before returning.
  if (node.is_absent()) {
    ORVANE_TRY_VOID(node.visit());
    return std::optional<T>();
  }
  ORVANE_TRY_ASSIGN(auto value, read(node));
  return std::optional<T>(std::move(value));
}

ReadResult<std::uint16_t> read_port(const YamlNode& node) {
  // Because read_unsigned is bounded at 65535, the cast below never truncates: 8080 stays 8080,
  // and a larger value is refused by read_unsigned with the port message.
  ORVANE_TRY_ASSIGN(auto port,
                    read_unsigned(node, 65535, "a port number (0 to 65535)"));
  return static_cast<std::uint16_t>(port);
}

ReadResult<KCommand> read_command(const YamlNode& node) {
  // The scalar alternative comes first, so `run: make all` becomes Shell{"make all"}, while `run:
  // [make, all]` becomes Exec with argv {"make", "all"}.
  return read_untagged<KCommand>(
      node, "KCommand",
      {[](const YamlNode& n) -> ReadResult<KCommand> {
         ORVANE_TRY_ASSIGN(auto text, read_text(n));
         return KCommand{KCommand::Shell{std::move(text)}};
       },
       [](const YamlNode& n) -> ReadResult<KCommand> {
         // Any node kind other than a sequence fails this alternative with a type error naming "a
         // sequence".
         if (n.kind() != YamlNode::Kind::sequence) {
           return std::unexpected(n.type_error("a sequence"));
         }
         ORVANE_TRY_ASSIGN(auto argv, read_text_list(n));
         return KCommand{KCommand::Exec{std::move(argv)}};
       }});
}

ReadResult<KCopySources> read_copy_sources(const YamlNode& node) {
  // Same shape as read_command: a scalar gives Single and a sequence gives Multiple.
  return read_untagged<KCopySources>(
      node, "KCopySources",
      {[](const YamlNode& n) -> ReadResult<KCopySources> {
         ORVANE_TRY_ASSIGN(auto text, read_text(n));
         return KCopySources{KCopySources::Single{std::move(text)}};
       },
       [](const YamlNode& n) -> ReadResult<KCopySources> {
         if (n.kind() != YamlNode::Kind::sequence) {
           return std::unexpected(n.type_error("a sequence"));
         }
         ORVANE_TRY_ASSIGN(auto paths, read_text_list(n));
         return KCopySources{KCopySources::Multiple{std::move(paths)}};
       }});
}

ReadResult<KPortSpec> read_port_spec(const YamlNode& node) {
  // A port number gives Number. Anything else that reads as text is kept as WithProtocol, and its
  // "port/protocol" shape is not checked here.
  return read_untagged<KPortSpec>(
      node, "KPortSpec",
      {[](const YamlNode& n) -> ReadResult<KPortSpec> {
         ORVANE_TRY_ASSIGN(auto port, read_port(n));
         return KPortSpec{KPortSpec::Number{port}};
       },
       [](const YamlNode& n) -> ReadResult<KPortSpec> {
         ORVANE_TRY_ASSIGN(auto text, read_text(n));
         return KPortSpec{KPortSpec::WithProtocol{std::move(text)}};
       }});
}

ReadResult<KExpose> read_expose(const YamlNode& node) {
  // A bare port gives Single. A sequence gives Multiple, with each item read by read_port_spec, so
  // `[80, "443/tcp"]` holds one Number and one WithProtocol.
  return read_untagged<KExpose>(
      node, "KExpose",
      {[](const YamlNode& n) -> ReadResult<KExpose> {
         ORVANE_TRY_ASSIGN(auto port, read_port(n));
         return KExpose{KExpose::Single{port}};
       },
       [](const YamlNode& n) -> ReadResult<KExpose> {
         if (n.kind() != YamlNode::Kind::sequence) {
           return std::unexpected(n.type_error("a sequence"));
         }
         ORVANE_TRY_ASSIGN(auto ports, read_list<KPortSpec>(n, read_port_spec));
         return KExpose{KExpose::Multiple{std::move(ports)}};
       }});
}

ReadResult<KBuildContext> read_build_context(const YamlNode& node) {
  return read_untagged<KBuildContext>(
      node, "KBuildContext",
      {[](const YamlNode& n) -> ReadResult<KBuildContext> {
         ORVANE_TRY_ASSIGN(auto text, read_text(n));
         return KBuildContext{KBuildContext::Path{std::move(text)}};
       },
       [](const YamlNode& n) -> ReadResult<KBuildContext> {
         const RecordSpec& spec = kBuildContextSpec;
         // Only a mapping: a sequence must not fill the fields by position.
         if (n.kind() != YamlNode::Kind::mapping &&
             n.kind() != YamlNode::Kind::empty) {
           return std::unexpected(n.type_error("struct KBuildContext"));
         }
         // The callback fills `full`; a key that is not given keeps its empty optional or leaves
         // `args` as an empty map.
         KBuildContext::Full full;
         auto read = read_record(
             n, spec, [&](std::string_view field, const YamlNode& value) {
               if (field == "workdir") {
                 return assign(full.workdir, read_optional_text(value));
               }
               if (field == "file") {
                 return assign(full.file, read_optional_text(value));
               }
               // Any name other than `workdir` and `file` lands here as `args`, so a key added to
               // kBuildContextSpec needs its own branch above.
               return assign(full.args, read_text_map(value));
             });
         if (!read) {
           // A mapping can only mean this form: its own error (a misspelt
           // key, say) says more than "no variant matched".
           auto error = std::move(read).error();
           error.fatal = true;
           return std::unexpected(std::move(error));
         }
         return KBuildContext{std::move(full)};
       }});
}

ReadResult<KCacheMount> read_cache_mount(const YamlNode& node) {
  const RecordSpec& spec = kCacheMountSpec;
  KCacheMount mount;
  // `target` is read with read_text rather than read_optional_text, as befits the spec's one
  // required key; `readonly` is reached by falling through as the last key.
  ORVANE_TRY_VOID(read_record(
      node, spec, [&](std::string_view field, const YamlNode& value) {
        if (field == "target") {
          return assign(mount.target, read_text(value));
        }
        if (field == "id") {
          return assign(mount.id, read_optional_text(value));
        }
        if (field == "sharing") {
          return assign(mount.sharing, read_optional_text(value));
        }
        return assign(mount.readonly, read_bool(value));
      }));
  return mount;
}

ReadResult<KHealthcheck> read_healthcheck(const YamlNode& node) {
  const RecordSpec& spec = kHealthcheckSpec;
  KHealthcheck check;
  ORVANE_TRY_VOID(read_record(
      node, spec, [&](std::string_view field, const YamlNode& value) {
        if (field == "cmd") {
          return assign(check.cmd, read_command(value));
        }
        if (field == "interval") {
          return assign(check.interval, read_optional_text(value));
        }
        if (field == "timeout") {
          return assign(check.timeout, read_optional_text(value));
        }
        if (field == "start_period") {
          return assign(check.start_period, read_optional_text(value));
        }
        // A null or empty `retries` clears the optional instead of failing, the same treatment
        // read_optional gives to records.
        if (value.is_absent()) {
          check.retries.reset();
          return value.visit();
        }
        // The UINT32_MAX bound keeps the cast below to std::uint32_t lossless.
        auto retries =
            read_unsigned(value, UINT32_MAX, "an unsigned 32-bit integer");
        if (!retries) {
          // The explicit ReadResult<void> gives this return the same type as the lambda's other
          // returns (from visit and assign), which return type deduction requires.
          return ReadResult<void>(std::unexpected(std::move(retries).error()));
        }
        check.retries = static_cast<std::uint32_t>(*retries);
        return ReadResult<void>();
      }));
  return check;
}

ReadResult<KWasmConfig> read_wasm(const YamlNode& node) {
  const RecordSpec& spec = kWasmSpec;
  // `wasm` starts from KWasmConfig's defaults, so a key the file leaves out keeps its default:
  // `target` "preview2" and `optimize` false.
  KWasmConfig wasm;
  ORVANE_TRY_VOID(read_record(
      node, spec, [&](std::string_view field, const YamlNode& value) {
        if (field == "target") {
          return assign(wasm.target, read_text(value));
        }
        if (field == "optimize") {
          return assign(wasm.optimize, read_bool(value));
        }
        if (field == "language") {
          return assign(wasm.language, read_optional_text(value));
        }
        if (field == "wit") {
          return assign(wasm.wit, read_optional_text(value));
        }
        return assign(wasm.output, read_optional_text(value));
      }));
  return wasm;
}

ReadResult<KStep> read_step(const YamlNode& node) {
  const RecordSpec& spec = kStepSpec;
  KStep step;
  ORVANE_TRY_VOID(read_record(
      node, spec, [&](std::string_view field, const YamlNode& value) {
        if (field == "run") {
          // Each instruction type goes through read_optional. `run: ~` therefore leaves the step
          // with no instruction, and validate_step then reports that none were found.
          return assign(step.run, read_optional(value, read_command));
        }
        if (field == "copy") {
          return assign(step.copy, read_optional(value, read_copy_sources));
        }
        if (field == "add") {
          return assign(step.add, read_optional(value, read_copy_sources));
        }
        if (field == "env") {
          // read_optional_text_map keeps `env: {}` present, so even an empty mapping counts as the
          // step's instruction type in validate_step.
          return assign(step.env, read_optional_text_map(value));
        }
        if (field == "workdir") {
          return assign(step.workdir, read_optional_text(value));
        }
        if (field == "user") {
          return assign(step.user, read_optional_text(value));
        }
        if (field == "to") {
          return assign(step.to, read_optional_text(value));
        }
        if (field == "from") {
          return assign(step.from, read_optional_text(value));
        }
        if (field == "owner") {
          return assign(step.owner, read_optional_text(value));
        }
        if (field == "chmod") {
          return assign(step.chmod, read_optional_text(value));
        }
        // `cache` is reached by falling through. Here a step of any type may carry cache mounts;
        // validate_step limits them to `run` steps.
        return assign(step.cache,
                      read_list<KCacheMount>(value, read_cache_mount));
      }));
  return step;
}

ReadResult<std::vector<KStep>> read_steps(const YamlNode& node) {
  // Used by both read_image and read_stage, so top-level and stage step lists are read the same
  // way.
  return read_list<KStep>(node, read_step);
}

ReadResult<KStage> read_stage(const YamlNode& node) {
  const RecordSpec& spec = kStageSpec;
  KStage stage;
  ORVANE_TRY_VOID(read_record(
      node, spec, [&](std::string_view field, const YamlNode& value) {
        if (field == "base") {
          return assign(stage.base, read_optional_text(value));
        }
        if (field == "build") {
          return assign(stage.build, read_optional(value, read_build_context));
        }
        if (field == "platform") {
          return assign(stage.platform, read_optional_text(value));
        }
        if (field == "args") {
          // Unlike KStep::env, stage maps use read_text_map, so a key that is left out just leaves
          // an empty StringMap, with no separate absent state.
          return assign(stage.args, read_text_map(value));
        }
        if (field == "env") {
          return assign(stage.env, read_text_map(value));
        }
        if (field == "workdir") {
          return assign(stage.workdir, read_optional_text(value));
        }
        if (field == "steps") {
          return assign(stage.steps, read_steps(value));
        }
        if (field == "labels") {
          return assign(stage.labels, read_text_map(value));
        }
        if (field == "expose") {
          return assign(stage.expose, read_optional(value, read_expose));
        }
        if (field == "user") {
          return assign(stage.user, read_optional_text(value));
        }
        if (field == "entrypoint") {
          return assign(stage.entrypoint, read_optional(value, read_command));
        }
        if (field == "cmd") {
          return assign(stage.cmd, read_optional(value, read_command));
        }
        if (field == "volumes") {
          return assign(stage.volumes, read_text_list(value));
        }
        if (field == "healthcheck") {
          return assign(stage.healthcheck,
                        read_optional(value, read_healthcheck));
        }
        // `stopsignal` is the last key and is reached by falling through.
        return assign(stage.stopsignal, read_optional_text(value));
      }));
  return stage;
}

ReadResult<KStages> read_stages(const YamlNode& node) {
  // read_ordered_map gives name/stage pairs, which KStages keeps in file order.
  return read_ordered_map<KStage>(node, read_stage);
}

ReadResult<KImage> read_image(const YamlNode& node) {
  const RecordSpec& spec = kImageSpec;
  KImage image;
  // Set only when a `steps` key is read. It lets the mode checks after read_record place their
  // errors at that node.
  std::function<ReadError(std::string_view)> steps_node_error;
  ORVANE_TRY_VOID(read_record(
      node, spec, [&](std::string_view field, const YamlNode& value) {
        if (field == "version") {
          return assign(image.version, read_optional_text(value));
        }
        if (field == "runtime") {
          return assign(image.runtime, read_optional_text(value));
        }
        if (field == "base") {
          return assign(image.base, read_optional_text(value));
        }
        if (field == "build") {
          return assign(image.build, read_optional(value, read_build_context));
        }
        if (field == "steps") {
          // The lambda holds a copy of `value`, so it can still build a positioned error after
          // read_record has returned.
          steps_node_error = [value](std::string_view message) {
            return value.error(message);
          };
          return assign(image.steps, read_steps(value));
        }
        if (field == "platform") {
          return assign(image.platform, read_optional_text(value));
        }
        if (field == "stages") {
          return assign(image.stages, read_optional(value, read_stages));
        }
        if (field == "wasm") {
          return assign(image.wasm, read_optional(value, read_wasm));
        }
        if (field == "env") {
          return assign(image.env, read_text_map(value));
        }
        if (field == "workdir") {
          return assign(image.workdir, read_optional_text(value));
        }
        if (field == "expose") {
          return assign(image.expose, read_optional(value, read_expose));
        }
        if (field == "cmd") {
          return assign(image.cmd, read_optional(value, read_command));
        }
        if (field == "entrypoint") {
          return assign(image.entrypoint, read_optional(value, read_command));
        }
        if (field == "user") {
          return assign(image.user, read_optional_text(value));
        }
        if (field == "labels") {
          return assign(image.labels, read_text_map(value));
        }
        if (field == "volumes") {
          return assign(image.volumes, read_text_list(value));
        }
        if (field == "healthcheck") {
          return assign(image.healthcheck,
                        read_optional(value, read_healthcheck));
        }
        if (field == "stopsignal") {
          return assign(image.stopsignal, read_optional_text(value));
        }
        return assign(image.args, read_text_map(value));
      }));
  // Steps that no build would run are refused rather than dropped.
  if (!image.steps.empty() && steps_node_error && !image.base && !image.build) {
    // The checks run in this order, so runtime wins when several modes are set. Example: `runtime:
    // x` with `steps: [{run: make}]` fails here. If none of runtime, stages or wasm is set either,
    // the image is returned, and parse_kimagefile reports that no mode was found.
    if (image.runtime) {
      return std::unexpected(steps_node_error(
          "steps are not run in runtime mode; use `base` with `steps`, or "
          "`stages`"));
    }
    if (image.stages) {
      return std::unexpected(steps_node_error(
          "top-level steps are not run when `stages` is given; put them in a "
          "stage"));
    }
    if (image.wasm) {
      return std::unexpected(
          steps_node_error("steps are not run in wasm mode"));
    }
  }
  return image;
}

}  // namespace

std::string kimagefile_schema() {
  // `records` lists every record reachable from kImageSpec, and `forms` every alternative table
  // those records name, so a new K::record or K::forms target has to be added here too.
  return render_json_schema(
      {.title = "KImagefile",
       .root = &kImageSpec,
       .records = {&kCacheMountSpec, &kHealthcheckSpec, &kWasmSpec,
                   &kStepSpec, &kStageSpec},
       .forms = {&kCommandForms, &kCopySourcesForms, &kPortSpecForms,
                 &kExposeForms, &kBuildContextForms},
       .inline_records = {&kBuildContextSpec}});
}

std::expected<KImage, std::string> read_kimage(std::string_view text) {
  auto image = read_document<KImage>(text, read_image);
  if (!image) {
    // Only the ReadError's message is kept. Its other members, such as the `fatal` flag set during
    // form matching, are dropped.
    return std::unexpected(std::move(image).error().message);
  }
  return std::move(*image);
}

}  // namespace orvane_builder::kimage
