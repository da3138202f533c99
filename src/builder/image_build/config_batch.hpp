#pragma once

// Consecutive metadata-only steps (ENV, LABEL, EXPOSE, USER, WORKDIR, CMD,
// …) applied with one `buildah config` call instead of one call each.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "builder/buildah/command.hpp"
#include "builder/dockerfile/instruction.hpp"
#include "builder/image_build/image_config.hpp"
#include "builder/image_build/state_config.hpp"

namespace orvane_builder::image_build {

// Whether `instruction` only changes the image's configuration (its
// commands are `buildah config` calls, WORKDIR's directory apart).
bool is_metadata_only(const dockerfile::Instruction& instruction);

class ConfigBatch {
 public:
  explicit ConfigBatch(std::string container)
      : container_(std::move(container)) {}

  // Takes the commands of one step. Its `buildah config` calls on the
  // container join the merged call; an option that sets a single value
  // (working directory, user, command, health check, …) replaces the same
  // option of an earlier step, as a later call would. Other commands run
  // after the merged call, in order.
  void add(const std::vector<buildah::BuildahCommand>& commands);

  bool empty() const { return options_.empty() && others_.empty(); }
  // The merged call; nullopt when no step had a config option.
  std::optional<buildah::BuildahCommand> config_command() const;
  const std::vector<buildah::BuildahCommand>& other_commands() const {
    return others_;
  }
  // What `buildah run` must be told for a command to see the merged call's
  // environment, working directory and user before that call is made, with
  // `config` the configuration after it. nullopt when the batch holds
  // anything else a run reads (volumes), an option buildah may refuse, a
  // command other than config, or a secret-like variable, which is kept
  // out of a long-running process's arguments.
  std::optional<std::vector<std::string>> run_options(
      const ImageConfig& config) const;
  // The merged call as edits of buildah's state file, with `config` the
  // configuration after it; nullopt when it holds an option whose effect
  // only buildah makes (volumes, health checks, shells, triggers, …).
  std::optional<std::vector<ConfigEdit>> state_edits(
      const ImageConfig& config) const;

 private:
  std::string container_;
  std::vector<std::pair<std::string, std::string>> options_;
  std::vector<buildah::BuildahCommand> others_;
};

}  // namespace orvane_builder::image_build
