#pragma once

// SIGINT and SIGTERM during a build: the first one calls the handler (which
// stops the running buildah step, so that the build cleans up and returns);
// a second one gives the terminal back and ends the process at once.

#include <atomic>
#include <functional>
#include <thread>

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

 private:
  void watch();

  std::function<void(int)> on_first_signal_;
  int signal_fd_ = -1;
  int stop_fd_ = -1;
  std::atomic<int> signal_{0};
  std::jthread thread_;
};

}  // namespace orvane_build
