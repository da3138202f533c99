#pragma once

// A shared "stop now" switch for running commands. One thread (for example
// the one that receives SIGINT/SIGTERM) calls cancel(); every command that is
// running under it sees the switch through fd() in its poll loop, stops its
// child and fails with Interrupted; later commands fail at once.

#include <atomic>
#include <chrono>
#include <memory>

#include "builder/error.hpp"

namespace orvane_builder::buildah {

class Cancellation {
 public:
  // `grace` is how long a child may take to exit after SIGTERM before it is
  // sent SIGKILL. Fails with IoError when no eventfd can be created.
  static Result<std::shared_ptr<Cancellation>> create(
      std::chrono::milliseconds grace = std::chrono::seconds(5));

  ~Cancellation();
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  // Records `signal` (the first call wins; 0 counts as SIGTERM) and wakes
  // every waiter. Only async-signal-safe calls, so a signal handler may
  // call it too.
  void cancel(int signal) noexcept;

  bool cancelled() const noexcept { return signal_.load() != 0; }
  // The signal given to cancel(), 0 while not cancelled.
  int signal() const noexcept { return signal_.load(); }
  // Readable once cancelled, and stays so: poll it, never read it.
  int fd() const noexcept { return fd_; }
  std::chrono::milliseconds grace() const noexcept { return grace_; }

 private:
  Cancellation(int fd, std::chrono::milliseconds grace)
      : fd_(fd), grace_(grace) {}

  int fd_;
  std::chrono::milliseconds grace_;
  std::atomic<int> signal_{0};
};

}  // namespace orvane_builder::buildah
