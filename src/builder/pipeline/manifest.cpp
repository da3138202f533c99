#include "builder/pipeline/manifest.hpp"

#include "builder/kimage/yaml_reader.hpp"

namespace orvane_builder::pipeline {
namespace {

using kimage::ReadResult;
using kimage::RecordSpec;
using kimage::YamlNode;

template <typename T, typename U>
ReadResult<void> assign(T& field, ReadResult<U> value) {
  if (!value) {
    return std::unexpected(std::move(value).error());
  }
  field = std::move(*value);
  return {};
}

ReadResult<PipelineDefaults> read_defaults(const YamlNode& node) {
  static const RecordSpec spec{.name = "PipelineDefaults",
                               .fields = {"format", "build_args", "no_cache"}};
  PipelineDefaults defaults;
  auto read = kimage::read_record(
      node, spec, [&](std::string_view field, const YamlNode& value) {
        if (field == "format") {
          return assign(defaults.format, kimage::read_optional_text(value));
        }
        if (field == "build_args") {
          return assign(defaults.build_args, kimage::read_text_map(value));
        }
        return assign(defaults.no_cache, kimage::read_bool(value));
      });
  if (!read) {
    return std::unexpected(std::move(read).error());
  }
  return defaults;
}

ReadResult<PipelineImage> read_image(const YamlNode& node) {
  static const RecordSpec spec{
      .name = "PipelineImage",
      .fields = {"file", "context", "tags", "build_args", "depends_on",
                 "no_cache", "format"},
      .required = {"file"}};
  PipelineImage image;
  auto read = kimage::read_record(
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
        return assign(image.format, kimage::read_optional_text(value));
      });
  if (!read) {
    return std::unexpected(std::move(read).error());
  }
  return image;
}

ReadResult<PushConfig> read_push(const YamlNode& node) {
  static const RecordSpec spec{.name = "PushConfig", .fields = {"after_all"}};
  PushConfig push;
  auto read = kimage::read_record(
      node, spec, [&](std::string_view, const YamlNode& value) {
        return assign(push.after_all, kimage::read_bool(value));
      });
  if (!read) {
    return std::unexpected(std::move(read).error());
  }
  return push;
}

ReadResult<SchedulerConfig> read_scheduler(const YamlNode& node) {
  static const RecordSpec spec{.name = "SchedulerConfig",
                               .fields = {"type", "partition", "sbatch_args"}};
  SchedulerConfig scheduler;
  auto read = kimage::read_record(
      node, spec, [&](std::string_view field, const YamlNode& value) -> ReadResult<void> {
        if (field == "type") {
          auto type = kimage::read_text(value);
          if (!type) {
            return std::unexpected(std::move(type).error());
          }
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

ReadResult<KPipeline> read_pipeline(const YamlNode& node) {
  static const RecordSpec spec{
      .name = "KPipeline",
      .fields = {"version", "vars", "defaults", "images", "push", "registry",
                 "scheduler"},
      .required = {"images"}};
  KPipeline pipeline;
  auto read = kimage::read_record(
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
        return assign(pipeline.push, read_push(value));
      });
  if (!read) {
    return std::unexpected(std::move(read).error());
  }
  return pipeline;
}

}  // namespace

const PipelineImage* KPipeline::find(std::string_view name) const {
  for (const auto& [image_name, image] : images) {
    if (image_name == name) {
      return &image;
    }
  }
  return nullptr;
}

Result<KPipeline> parse_pipeline(std::string_view text) {
  auto pipeline = kimage::read_document<KPipeline>(text, read_pipeline);
  if (!pipeline) {
    return fail(
        KImagefileParse{"Pipeline parse error: " + pipeline.error().message});
  }
  return std::move(*pipeline);
}

std::string substitute_vars(std::string_view text, const StringMap& vars) {
  std::string out(text);
  for (const auto& [name, value] : vars) {
    const std::string placeholder = "${" + name + "}";
    std::size_t pos = 0;
    while ((pos = out.find(placeholder, pos)) != std::string::npos) {
      out.replace(pos, placeholder.size(), value);
      pos += value.size();
    }
  }
  return out;
}

}  // namespace orvane_builder::pipeline
