#pragma once

// A runner that marks secret values in every command it passes on, so that
// whatever prints the command — log lines, BuildahExecution errors — shows
// them as ****. The child process still gets them in the clear.

#include <memory>
#include <string>
#include <vector>

#include "builder/buildah/runner.hpp"

namespace orvane_builder::buildah {

class MaskingRunner final : public CommandRunner {
 public:
  MaskingRunner(std::shared_ptr<CommandRunner> inner,
                std::vector<std::string> secrets)
      : inner_(std::move(inner)), secrets_(std::move(secrets)) {}

  Result<CommandOutput> execute(const BuildahCommand& command) override;
  Result<CommandOutput> execute_checked(const BuildahCommand& command) override;
  Result<CommandOutput> execute_streaming(const BuildahCommand& command,
                                          const LineSink& sink) override;
  // The same masking over the inner runner's uncancellable one; nullptr
  // when the inner runner has none.
  std::shared_ptr<CommandRunner> without_cancellation() const override;
  std::optional<std::filesystem::path> lock_directory() override {
    return inner_->lock_directory();
  }
  std::optional<std::filesystem::path> storage_root() override {
    return inner_->storage_root();
  }
  std::optional<std::filesystem::path> containers_directory() override {
    return inner_->containers_directory();
  }
  // The same masking over the inner runner's stoppable one.
  std::shared_ptr<CommandRunner> stopped_by(
      std::shared_ptr<Cancellation> stop) const override;
  Result<void> check_stopped() const override {
    return inner_->check_stopped();
  }

 private:
  BuildahCommand masked(const BuildahCommand& command) const;

  std::shared_ptr<CommandRunner> inner_;
  std::vector<std::string> secrets_;
};

}  // namespace orvane_builder::buildah
