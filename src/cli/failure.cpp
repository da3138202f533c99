/*
 * Builds Failure values from build and operating-system errors, wraps them under context messages
 * and joins the chain into one line.
 */
#include "cli/failure.hpp"

namespace orvane_build {

Failure Failure::from(const orvane_builder::BuildError& error) {
  Failure failure(error.display());
  if (const auto cause = error.cause()) {
    failure.chain_.push_back(cause->message);
  }
  if (const auto* interrupted = error.get_if<orvane_builder::Interrupted>()) {
    // An interrupted build exits with 128 plus the signal number, so SIGINT (2) gives 130.
    failure.exit_status_ = 128 + interrupted->signal;
  }
  return failure;
}

Failure Failure::from_os(std::string message,
                         const orvane_builder::OsError& cause) {
  Failure failure(std::move(message));
  failure.chain_.push_back(cause.message);
  return failure;
}

Failure Failure::context(std::string message) && {
  // The context goes in front, so render prints the outermost message first: "Failed to parse
  // pipeline: <error>: <cause>".
  chain_.insert(chain_.begin(), std::move(message));
  return std::move(*this);
}

std::string Failure::render() const {
  std::string out;
  for (std::size_t i = 0; i < chain_.size(); ++i) {
    if (i > 0) {
      out += ": ";
    }
    out += chain_[i];
  }
  return out;
}

}  // namespace orvane_build
