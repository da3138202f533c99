#pragma once

// The pipeline manifest: several images to build together, with their
// dependencies, shared defaults and variables for their tags.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "builder/error.hpp"
#include "builder/string_map.hpp"

namespace orvane_builder::pipeline {

struct PipelineDefaults {
  std::optional<std::string> format;
  StringMap build_args;
  bool no_cache = false;
  friend bool operator==(const PipelineDefaults&,
                         const PipelineDefaults&) = default;
};

struct PipelineImage {
  std::filesystem::path file;  // relative to the manifest's directory
  std::filesystem::path context = ".";
  std::vector<std::string> tags;  // each passes through substitute_vars
  StringMap build_args;
  std::vector<std::string> depends_on;
  std::optional<bool> no_cache;  // overrides defaults.no_cache when given
  std::optional<std::string> format;
  std::optional<std::string> pull{};  // missing, always, never or newer
  std::optional<std::string> platform{};  // os/arch[/variant]
  friend bool operator==(const PipelineImage&, const PipelineImage&) = default;
};

// How the builds and pushes reach registries. Credentials stay out of the
// manifest (a file that is shared and committed): an auth file holds them.
struct RegistryConfig {
  std::optional<std::string> authfile;  // relative to the manifest's directory
  std::optional<bool> tls_verify;
  std::optional<std::string> cert_dir;
  friend bool operator==(const RegistryConfig&, const RegistryConfig&) = default;
};

struct PushConfig {
  bool after_all = false;  // kept with the manifest; nothing depends on it
  friend bool operator==(const PushConfig&, const PushConfig&) = default;
};

// Where the images of a pipeline are built.
enum class SchedulerType { local, slurm };

struct SchedulerConfig {
  // local: threads of this process, wave after wave; slurm: one batch job
  // per image.
  SchedulerType type = SchedulerType::local;
  std::optional<std::string> partition;  // slurm: sbatch --partition
  std::vector<std::string> sbatch_args;  // slurm: given to sbatch as they are
  friend bool operator==(const SchedulerConfig&,
                         const SchedulerConfig&) = default;
};

// Images in file order, by name.
using PipelineImages = std::vector<std::pair<std::string, PipelineImage>>;

struct KPipeline {
  std::optional<std::string> version;
  StringMap vars;
  PipelineDefaults defaults;
  PipelineImages images;
  PushConfig push;
  // The registry through which images built elsewhere reach their
  // dependents (host[:port][/path]); --registry overrides it.
  std::optional<std::string> registry;
  SchedulerConfig scheduler;
  // How the builds and the push reach registries.
  RegistryConfig registry_access{};

  // The image called `name`, or nullptr.
  const PipelineImage* find(std::string_view name) const;

  friend bool operator==(const KPipeline&, const KPipeline&) = default;
};

// Reads manifest text. Fails with KImagefileParse whose message is
// "Pipeline parse error: " and the reader's message. Dependencies and paths
// are not checked here.
Result<KPipeline> parse_pipeline(std::string_view text);

// Replaces every "${NAME}" of a variable in `vars` by its value, literally;
// other placeholders stay as they are.
std::string substitute_vars(std::string_view text, const StringMap& vars);

}  // namespace orvane_builder::pipeline
