/*
 * Wraps another runner and forwards every call to it. Each execute variant masks the secrets in a
 * copy of the command before passing it on. without_cancellation and stopped_by wrap the inner
 * runner's derived runner again with the same secrets, so masking also holds for runners derived
 * from this one.
 */
#include "builder/buildah/masking_runner.hpp"

namespace orvane_builder::buildah {

BuildahCommand MaskingRunner::masked(const BuildahCommand& command) const {
  // The mask goes on a copy, so the caller's command keeps its values in the clear.
  BuildahCommand copy = command;
  copy.mask(secrets_);
  return copy;
}

Result<CommandOutput> MaskingRunner::execute(const BuildahCommand& command) {
  return inner_->execute(masked(command));
}

Result<CommandOutput> MaskingRunner::execute_checked(
    const BuildahCommand& command) {
  return inner_->execute_checked(masked(command));
}

Result<CommandOutput> MaskingRunner::execute_streaming(
    const BuildahCommand& command, const LineSink& sink) {
  return inner_->execute_streaming(masked(command), sink);
}

std::shared_ptr<CommandRunner> MaskingRunner::without_cancellation() const {
  auto inner = inner_->without_cancellation();
  if (!inner) {
    return nullptr;
  }
  return std::make_shared<MaskingRunner>(std::move(inner), secrets_);
}

std::shared_ptr<CommandRunner> MaskingRunner::stopped_by(
    std::shared_ptr<Cancellation> stop) const {
  auto inner = inner_->stopped_by(std::move(stop));
  if (!inner) {
    return nullptr;
  }
  return std::make_shared<MaskingRunner>(std::move(inner), secrets_);
}

}  // namespace orvane_builder::buildah
