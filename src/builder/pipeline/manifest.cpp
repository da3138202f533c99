/*
 * Reads a pipeline manifest from YAML text into a KPipeline and renders a JSON schema of its
 * format. The RecordSpec tables name each record's keys, kinds and required keys;
 * kimage::read_record walks a node against one table and calls back once per key, and the read_*
 * functions turn each value into the matching struct field. read_pipeline is the root and calls
 * the nested readers for defaults, images, push, scheduler and registry access. manifest_schema
 * renders the same tables, so a key added to a table appears in both the reader and the schema.
 * substitute_vars is separate and expands ${NAME} placeholders.
 */
#include "builder/image_build/platform.hpp"
#include "builder/pipeline/manifest.hpp"

#include "builder/error.hpp"
#include "builder/kimage/json_schema.hpp"
#include "builder/kimage/yaml_reader.hpp"

namespace orvane_builder::pipeline {
namespace {

using kimage::ReadResult;
using kimage::RecordSpec;
using kimage::YamlNode;
using K = kimage::FieldKind;

// The reader's tables: keys in declaration order, with what they hold.
const RecordSpec kDefaultsSpec{
    .name = "PipelineDefaults",
    .fields = {{"format", K::text},
               {"build_args", K::text_map},
               {"no_cache", K::boolean, {}, false}}};

// Each key here needs a branch in read_image, because that reader's last branch takes any key not
// matched before it as format.
const RecordSpec kImageSpec{.name = "PipelineImage",
                            .fields = {{"file", K::text},
                                       {"context", K::text},
                                       {"tags", K::text_list},
                                       {"build_args", K::text_map},
                                       {"depends_on", K::text_list},
                                       {"no_cache", K::boolean},
                                       {"format", K::text},
                                       {"pull",
                                        K::text,
                                        {},
                                        true,
                                        {"missing", "always", "never", "newer"}},
                                       {"platform", K::text}},
                            .required = {"file"}};

// read_push assigns every key it is given to after_all without checking its name, which holds only
// while this table has the single key.
const RecordSpec kPushSpec{.name = "PushConfig",
                           .fields = {{"after_all", K::boolean, {}, false}}};

// The accepted type words are also mapped to SchedulerType in read_scheduler, so a new scheduler
// needs both places changed.
const RecordSpec kSchedulerSpec{
    .name = "SchedulerConfig",
    .fields = {{"type", K::text, {}, false, {"local", "slurm"}},
               {"partition", K::text},
               {"sbatch_args", K::text_list}}};

const RecordSpec kRegistryAccessSpec{.name = "RegistryConfig",
                                     .fields = {{"authfile", K::text},
                                                {"tls_verify", K::boolean},
                                                {"cert_dir", K::text}}};

// The record names given for defaults, images, push, scheduler and registry_access must equal the
// .name of the tables above, which manifest_schema also receives.
const RecordSpec kPipelineSpec{
    .name = "KPipeline",
    .fields = {{"version", K::text},
               {"vars", K::text_map},
               {"defaults", K::record, "PipelineDefaults"},
               {"images", K::record_map, "PipelineImage"},
               {"push", K::record, "PushConfig"},
               {"registry", K::text},
               {"scheduler", K::record, "SchedulerConfig"},
               {"registry_access", K::record, "RegistryConfig"}},
    .required = {"images"}};

// Moves a successful value into the field, or passes the error on and leaves the field as it was,
// so a failed key never half-fills a struct.
template <typename T, typename U>
ReadResult<void> assign(T& field, ReadResult<U> value) {
  if (!value) {
    return std::unexpected(std::move(value).error());
  }
  field = std::move(*value);
  return {};
}

// Starts from PipelineDefaults' own defaults and overwrites only the keys the callback is given.
ReadResult<PipelineDefaults> read_defaults(const YamlNode& node) {
  const RecordSpec& spec = kDefaultsSpec;
  PipelineDefaults defaults;
  ORVANE_TRY_VOID(kimage::read_record(
      node, spec, [&](std::string_view field, const YamlNode& value) {
        if (field == "format") {
          return assign(defaults.format, kimage::read_optional_text(value));
        }
        if (field == "build_args") {
          return assign(defaults.build_args, kimage::read_text_map(value));
        }
        // Any key other than format and build_args lands here as no_cache, the one remaining key
        // of kDefaultsSpec.
        return assign(defaults.no_cache, kimage::read_bool(value));
      }));
  return defaults;
}

// The same pattern as read_defaults, with extra checks on pull and platform that produce an error
// naming the rejected value.
ReadResult<PipelineImage> read_image(const YamlNode& node) {
  const RecordSpec& spec = kImageSpec;
  PipelineImage image;
  ORVANE_TRY_VOID(kimage::read_record(
      node, spec, [&](std::string_view field, const YamlNode& value) {
        if (field == "file") {
          return assign(image.file, kimage::read_text(value));
        }
        if (field == "context") {
          return assign(image.context, kimage::read_text(value));
        }
        if (field == "tags") {
          return assign(image.tags, kimage::read_text_list(value));
        }
        if (field == "build_args") {
          return assign(image.build_args, kimage::read_text_map(value));
        }
        if (field == "depends_on") {
          return assign(image.depends_on, kimage::read_text_list(value));
        }
        if (field == "no_cache") {
          return assign(image.no_cache, kimage::read_optional_bool(value));
        }
        if (field == "pull") {
          // `pull && *pull` means the read succeeded and the key held a value; a failed read falls
          // to assign, which returns its error, and an absent value is stored as empty.
          auto pull = kimage::read_optional_text(value);
          if (pull && *pull && **pull != "missing" && **pull != "always" &&
              **pull != "never" && **pull != "newer") {
            return ReadResult<void>(std::unexpected(value.error(
                "must be missing, always, never or newer, not '" + **pull +
                "'")));
          }
          return assign(image.pull, std::move(pull));
        }
        if (field == "platform") {
          auto platform = kimage::read_optional_text(value);
          // A platform counts as valid only when image_build::parse_platform accepts it, so this
          // check and the build share one parser.
          if (platform && *platform &&
              !image_build::parse_platform(**platform)) {
            return ReadResult<void>(std::unexpected(value.error(
                "must be os/arch or os/arch/variant, not '" + **platform +
                "'")));
          }
          return assign(image.platform, std::move(platform));
        }
        // Any key not matched above is taken as format, the last key of kImageSpec.
        return assign(image.format, kimage::read_optional_text(value));
      }));
  return image;
}

ReadResult<PushConfig> read_push(const YamlNode& node) {
  const RecordSpec& spec = kPushSpec;
  PushConfig push;
  ORVANE_TRY_VOID(kimage::read_record(
      node, spec, [&](std::string_view, const YamlNode& value) {
        return assign(push.after_all, kimage::read_bool(value));
      }));
  return push;
}

ReadResult<SchedulerConfig> read_scheduler(const YamlNode& node) {
  const RecordSpec& spec = kSchedulerSpec;
  SchedulerConfig scheduler;
  // The lambda names ReadResult<void> as its return type because its branches return both
  // std::unexpected and {}, which could not be deduced to one type.
  auto read = kimage::read_record(
      node, spec, [&](std::string_view field, const YamlNode& value) -> ReadResult<void> {
        if (field == "type") {
          auto type = kimage::read_text(value);
          if (!type) {
            return std::unexpected(std::move(type).error());
          }
          // For example "slurm" gives SchedulerType::slurm, while "pbs" fails with a message
          // listing both accepted words.
          if (*type == "local") {
            scheduler.type = SchedulerType::local;
          } else if (*type == "slurm") {
            scheduler.type = SchedulerType::slurm;
          } else {
            return std::unexpected(value.error(
                "unknown scheduler `" + *type + "`, expected `local` or `slurm`"));
          }
          return {};
        }
        if (field == "partition") {
          return assign(scheduler.partition, kimage::read_optional_text(value));
        }
        return assign(scheduler.sbatch_args, kimage::read_text_list(value));
      });
  if (!read) {
    return std::unexpected(std::move(read).error());
  }
  return scheduler;
}

ReadResult<RegistryConfig> read_registry(const YamlNode& node) {
  const RecordSpec& spec = kRegistryAccessSpec;
  RegistryConfig registry;
  ORVANE_TRY_VOID(kimage::read_record(
      node, spec, [&](std::string_view field, const YamlNode& value) {
        if (field == "authfile") {
          return assign(registry.authfile, kimage::read_optional_text(value));
        }
        if (field == "tls_verify") {
          return assign(registry.tls_verify, kimage::read_optional_bool(value));
        }
        return assign(registry.cert_dir, kimage::read_optional_text(value));
      }));
  return registry;
}

// The root reader: each key is handed to the reader of its kind, and nested readers report their
// own errors through assign.
ReadResult<KPipeline> read_pipeline(const YamlNode& node) {
  const RecordSpec& spec = kPipelineSpec;
  KPipeline pipeline;
  ORVANE_TRY_VOID(kimage::read_record(
      node, spec, [&](std::string_view field, const YamlNode& value) {
        if (field == "version") {
          return assign(pipeline.version, kimage::read_optional_text(value));
        }
        if (field == "vars") {
          return assign(pipeline.vars, kimage::read_text_map(value));
        }
        if (field == "defaults") {
          return assign(pipeline.defaults, read_defaults(value));
        }
        if (field == "images") {
          // read_ordered_map keeps the images in file order as name and image pairs, the order
          // that KPipeline::find scans.
          return assign(
              pipeline.images,
              kimage::read_ordered_map<PipelineImage>(value, read_image));
        }
        if (field == "registry") {
          return assign(pipeline.registry, kimage::read_optional_text(value));
        }
        if (field == "scheduler") {
          return assign(pipeline.scheduler, read_scheduler(value));
        }
        if (field == "registry_access") {
          return assign(pipeline.registry_access, read_registry(value));
        }
        // Any key not matched above is taken as push.
        return assign(pipeline.push, read_push(value));
      }));
  return pipeline;
}

}  // namespace

// Linear scan in file order; if two entries share a name, the first one is returned. The pointer
// points into images and is valid only while that vector is unchanged.
const PipelineImage* KPipeline::find(std::string_view name) const {
  for (const auto& [image_name, image] : images) {
    if (image_name == name) {
      return &image;
    }
  }
  return nullptr;
}

// The reader's message is kept and prefixed, so a caller gets a single KImagefileParse error for
// any failure in the document.
Result<KPipeline> parse_pipeline(std::string_view text) {
  auto pipeline = kimage::read_document<KPipeline>(text, read_pipeline);
  if (!pipeline) {
    return fail(
        KImagefileParse{"Pipeline parse error: " + pipeline.error().message});
  }
  return std::move(*pipeline);
}

// Built from the same RecordSpec tables as the reader, so the schema lists the same keys, kinds
// and required fields.
std::string manifest_schema() {
  return kimage::render_json_schema(
      {.title = "orvane-build pipeline manifest",
       .root = &kPipelineSpec,
       .records = {&kDefaultsSpec, &kImageSpec, &kPushSpec, &kSchedulerSpec,
                   &kRegistryAccessSpec},
       .forms = {},
       .inline_records = {}});
}

// Each variable scans the whole text, so a value that holds the placeholder of a variable visited
// later is itself replaced. Example: vars {TAG: "1.0"} turns "app:${TAG}-${TAG}" into
// "app:1.0-1.0".
std::string substitute_vars(std::string_view text, const StringMap& vars) {
  std::string out(text);
  for (const auto& [name, value] : vars) {
    const std::string placeholder = "${" + name + "}";
    std::size_t pos = 0;
    while ((pos = out.find(placeholder, pos)) != std::string::npos) {
      out.replace(pos, placeholder.size(), value);
      // The search resumes after the inserted value, so a value that contains its own placeholder
      // is not expanded again and cannot loop.
      pos += value.size();
    }
  }
  return out;
}

}  // namespace orvane_builder::pipeline
