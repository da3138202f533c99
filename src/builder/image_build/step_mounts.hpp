#pragma once

// The secrets and SSH agents one RUN step asked for. Secret values are
// written into a private directory (0700) made for this step only, each file
// with the mode and owner the mount asked for, and bind-mounted read-only;
// the directory is removed when the object goes, whether the step worked,
// failed or was interrupted. Nothing of this reaches the step's commands as
// planned, so neither cache keys nor printed commands ever hold a path or a
// value.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "builder/dockerfile/instruction.hpp"
#include "builder/error.hpp"

namespace orvane_builder::image_build {

// Where a mount without a target puts the secret or the agent's socket.
std::string secret_target(const dockerfile::RunMount::Secret& mount);
std::string ssh_target(const dockerfile::RunMount::Ssh& mount,
                       std::size_t position);

class StepMounts {
 public:
  StepMounts() = default;
  StepMounts(StepMounts&& other) noexcept;
  StepMounts& operator=(StepMounts&& other) noexcept;
  StepMounts(const StepMounts&) = delete;
  StepMounts& operator=(const StepMounts&) = delete;
  ~StepMounts();

  // Fails, before anything is written, when a required secret or agent was
  // not given (naming its id); mounts that are not required and not given
  // are left out, as BuildKit does.
  static Result<StepMounts> prepare(
      const std::vector<dockerfile::RunMount::Secret>& secrets,
      const std::vector<dockerfile::RunMount::Ssh>& agents,
      const std::map<std::string, std::string>& secret_values,
      const std::map<std::string, std::string>& agent_sockets);

  // Options for `buildah run`: bind mounts, SSH_AUTH_SOCK.
  const std::vector<std::string>& run_options() const { return options_; }
  const std::optional<std::filesystem::path>& directory() const { return dir_; }

 private:
  void remove();

  std::optional<std::filesystem::path> dir_;
  std::vector<std::string> options_;
};

}  // namespace orvane_builder::image_build
