#pragma once

// SIGINT and SIGTERM during a build: the first one calls the handler (which
// stops the running buildah step, so that the build cleans up and returns);
// a second one gives the terminal back and ends the process at once.

#include <atomic>
#include <functional>
#include <thread>

#include "cli/failure.hpp"

namespace orvane_build {

class InterruptWatcher {
 public:
  // Blocks SIGINT/SIGTERM in the calling thread — threads started later
  // inherit the mask — and watches them from a thread of its own. Create it
  // before any other thread of the command.
  explicit InterruptWatcher(std::function<void(int signal)> on_first_signal);
  ~InterruptWatcher();
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

  // The signal received first, 0 when none came.
  int signal() const { return signal_.load(); }

  // Stops watching and returns the signal received first, counting one
  // still pending (it may have reached a buildah child, ending the step,
  // before this thread saw it); 0 when none came. Later signals keep their
  // default action once this object is gone.
  int stop();

 private:
  void watch();

  std::function<void(int)> on_first_signal_;
  int signal_fd_ = -1;
  int stop_fd_ = -1;
  std::atomic<int> signal_{0};
  std::jthread thread_;
};

// A failed command that a signal `signal` (0: none) came to, as the process
// ends it: exit status 128 + signal. The signal may have reached a buildah
// child before the watcher saw it, failing the step with an error of its
// own. Success and failures without a signal pass unchanged.
CommandResult with_signal_status(CommandResult result, int signal);

}  // namespace orvane_build
