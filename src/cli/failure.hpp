#pragma once

// A command's failure: a message and the chain of causes it wraps, rendered
// once, on one line, by the dispatcher.

#include <expected>
#include <string>
#include <vector>

#include "builder/error.hpp"

namespace orvane_build {

class Failure {
 public:
  explicit Failure(std::string message) { chain_.push_back(std::move(message)); }

  // A BuildError as a failure: its display text, then its OS cause if any.
  static Failure from(const orvane_builder::BuildError& error);
  // `message` caused by an operating-system error.
  static Failure from_os(std::string message, const orvane_builder::OsError& cause);

  // Wraps this failure under a context message.
  Failure context(std::string message) &&;

  // "outer: cause: cause".
  std::string render() const;
  const std::vector<std::string>& chain() const { return chain_; }

  // The process exit status: 1, or 128 + signal for an interrupted build.
  int exit_status() const { return exit_status_; }
  Failure&& with_exit_status(int status) && {
    exit_status_ = status;
    return std::move(*this);
  }

 private:
  std::vector<std::string> chain_;  // outermost first
  int exit_status_ = 1;
};

using CommandResult = std::expected<void, Failure>;

inline std::unexpected<Failure> fail(Failure failure) {
  return std::unexpected(std::move(failure));
}

}  // namespace orvane_build
