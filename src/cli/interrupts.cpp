/*
 * Watches SIGINT and SIGTERM through a signalfd on a thread of its own, with an eventfd that the
 * destructor uses to stop that thread. The constructor blocks both signals, so they queue on the
 * signalfd instead of taking their default action. The first signal is recorded with a
 * compare-and-swap and passed to the handler on the watcher thread. A second signal restores the
 * terminal and ends the process at once with 128 plus its number.
 */
#include "cli/interrupts.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include "builder/log.hpp"
#include "tui/terminal/terminal.hpp"

namespace orvane_build {
namespace {

namespace log = orvane_builder::log;

sigset_t interrupt_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

InterruptWatcher::InterruptWatcher(std::function<void(int)> on_first_signal)
    : on_first_signal_(std::move(on_first_signal)) {
  const sigset_t set = interrupt_signals();
  // The signals must be blocked before signalfd is made, or they would still take their default
  // action; only the calling thread's mask changes here.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal_fd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  // On this path the thread is never started, so the destructor skips the eventfd write and just
  // closes whichever descriptor did open.
  if (signal_fd_ < 0 || stop_fd_ < 0) {
    // Without the watcher the signals keep their default action.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    log::warn(log::kCli, "Interrupts cannot be watched; Ctrl-C ends the process "
                         "without clean-up");
    return;
  }
  thread_ = std::jthread([this] { watch(); });
}

InterruptWatcher::~InterruptWatcher() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    // Writing the counter value 1 makes the eventfd readable, which wakes the poll so watch()
    // returns and the join completes.
    [[maybe_unused]] const ssize_t n = ::write(stop_fd_, &one, sizeof one);
    thread_.join();
  }
  if (signal_fd_ >= 0) {
    ::close(signal_fd_);
  }
  if (stop_fd_ >= 0) {
    ::close(stop_fd_);
  }
  const sigset_t set = interrupt_signals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void InterruptWatcher::watch() {
  while (true) {
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    // The stop request is checked before the signal, so it wins when both descriptors are ready.
    if ((fds[1].revents & POLLIN) != 0) {
      return;
    }
    if ((fds[0].revents & POLLIN) == 0) {
      continue;
    }
    signalfd_siginfo info{};
    if (::read(signal_fd_, &info, sizeof info) != sizeof info) {
      continue;
    }
    const int sig = static_cast<int>(info.ssi_signo);
    int expected = 0;
    // Only the swap from 0 succeeds, so the handler runs for the first signal alone.
    if (signal_.compare_exchange_strong(expected, sig)) {
      log::warn(log::kCli, std::string("Received ") +
                               (sig == SIGINT ? "SIGINT" : "SIGTERM") +
                               ", stopping the build and cleaning up");
      on_first_signal_(sig);
      continue;
    }
    // A second signal: the user insists. Leave the terminal usable.
    orvane_tui::restore_terminal_for_exit();
    ::_exit(128 + sig);
  }
}

}  // namespace orvane_build
