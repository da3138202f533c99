/*
 * Creates the eventfd behind a Cancellation and raises it on cancel() while keeping the first
 * signal recorded.
 */
#include "builder/buildah/cancellation.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>

namespace orvane_builder::buildah {

static_assert(std::atomic<int>::is_always_lock_free,
              "cancel() must stay async-signal-safe");

Result<std::shared_ptr<Cancellation>> Cancellation::create(
    std::chrono::milliseconds grace) {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    return fail(IoError{OsError::from_errno(errno)});
  }
  return std::shared_ptr<Cancellation>(new Cancellation(fd, grace));
}

Cancellation::~Cancellation() { ::close(fd_); }

void Cancellation::cancel(int signal) noexcept {
  int expected = 0;
  // The exchange succeeds only while signal_ is still 0, so a later call keeps the earlier signal;
  // 0 is stored as SIGTERM so that cancelled() sees it.
  signal_.compare_exchange_strong(expected, signal == 0 ? SIGTERM : signal);
  // write can change errno, and a signal handler must leave the interrupted code's errno as it
  // found it.
  const int saved_errno = errno;
  const std::uint64_t one = 1;
  // Cannot fail short of a full counter, which only makes it more readable.
  [[maybe_unused]] const auto n = ::write(fd_, &one, sizeof one);
  errno = saved_errno;
}

}  // namespace orvane_builder::buildah
