/*
 * Starts child processes with posix_spawn and collects their output. spawn checks arguments and
 * environment, resolves the program with find_program and creates close-on-exec pipes. It writes
 * any standard input into a pipe ahead of time, routes the child's standard streams, resets its
 * signals, and returns a ChildProcess holding the pid and the read ends. communicate polls those
 * read ends, any cancellation descriptors and a pidfd, passing chunks on until the pipes end and
 * the child is reaped; when a switch fires it sends SIGTERM and, after the grace period, SIGKILL.
 * The destructor kills and reaps a child that was never reaped.
 */
#include "builder/buildah/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>

#include "builder/buildah/cancellation.hpp"

// The process environment: it is read to build a child's environment and passed as it is when
// there are no extra variables.
extern char** environ;

namespace orvane_builder::buildah {
namespace {

// Used only when neither options.env nor this process has a PATH.
constexpr std::string_view kDefaultSearchPath = "/usr/local/bin:/usr/bin:/bin";

// A C string ends at the first NUL, so such a value would reach the child cut short.
bool holds_nul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

OsError nul_error() { return OsError{EINVAL, "argument contains a NUL byte"}; }

// The child's environment: ours, with `extra` added or replacing.
std::vector<std::string> child_environment(const StringMap& extra) {
  // An inherited entry whose name is in `extra` is dropped so that each name appears once. For
  // example, with extra {PATH=/x}, our PATH=/usr/bin is skipped and PATH=/x is appended after all
  // inherited entries.
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view e(*entry);
    const std::size_t eq = e.find('=');
    if (eq != std::string_view::npos && extra.contains(e.substr(0, eq))) {
      continue;
    }
    out.emplace_back(e);
  }
  for (const auto& [name, value] : extra) {
    out.push_back(name + "=" + value);
  }
  return out;
}

// The pointers point into `strings`, which must outlive the result and must not be resized. The
// trailing nullptr ends the array, as posix_spawn expects.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) {
    out.push_back(s.data());
  }
  out.push_back(nullptr);
  return out;
}

struct SpawnResources {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  // Both structures are destroyed on every return path of spawn, including the early error
  // returns.
  SpawnResources() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnResources() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnResources(const SpawnResources&) = delete;
  SpawnResources& operator=(const SpawnResources&) = delete;
};

// pidfd_open through syscall(): glibc 2.36 has no wrapper header.
UniqueFd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  // On failure syscall returns -1, which gives an invalid UniqueFd; communicate then falls back to
  // polling the child on a timer.
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  return UniqueFd();
#endif
}

int poll_timeout(std::chrono::steady_clock::time_point deadline) {
  // Rounded up, so a deadline 0.2 ms away gives a 1 ms timeout rather than a 0 ms poll that would
  // spin. A deadline already past gives 0.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

void UniqueFd::reset(int fd) {
  // Closes the descriptor it owns, if any, before taking the new one; reset() with no argument
  // only closes.
  if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = fd;
}

int exit_code_from_status(int wait_status) {
  if (WIFEXITED(wait_status)) {
    return WEXITSTATUS(wait_status);
  }
  return -1;
}

std::expected<std::string, OsError> find_program(std::string_view name,
                                                 std::string_view search_path) {
  // An empty name names no file, so this fails with ENOENT without searching.
  if (name.empty()) {
    return std::unexpected(OsError::from_errno(ENOENT));
  }
  // A name with a slash is returned without any check; posix_spawn reports it if the file is
  // missing or not executable.
  if (name.find('/') != std::string_view::npos) {
    return std::string(name);
  }
  // Stays ENOENT unless some match was a regular file without execute permission; that turns the
  // final error into EACCES.
  int error = ENOENT;
  std::size_t start = 0;
  // The test is <= so that a trailing colon yields one more, empty, entry. For example, "/bin:"
  // tries /bin and then ".", and an empty search_path tries only ".".
  while (start <= search_path.size()) {
    std::size_t colon = search_path.find(':', start);
    if (colon == std::string_view::npos) {
      colon = search_path.size();
    }
    std::string dir(search_path.substr(start, colon - start));
    start = colon + 1;
    std::string candidate = (dir.empty() ? "." : dir) + "/" + std::string(name);
    struct stat st {};
    // Missing files and directories are skipped; only regular files count as matches.
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    error = EACCES;
  }
  return std::unexpected(OsError::from_errno(error));
}

std::expected<ChildProcess, OsError> ChildProcess::spawn(
    const std::string& program, const std::vector<std::string>& args,
    const SpawnOptions& options) {
  // Every check comes before any descriptor is opened, so a rejected call leaves nothing to close.
  if (holds_nul(program)) {
    return std::unexpected(nul_error());
  }
  for (const auto& a : args) {
    if (holds_nul(a)) {
      return std::unexpected(nul_error());
    }
  }
  // An empty name, or one holding '=', would make an entry that the child splits into a different
  // name and value.
  for (const auto& [name, value] : options.env) {
    if (name.empty() || name.find('=') != std::string::npos ||
        holds_nul(name) || holds_nul(value)) {
      return std::unexpected(
          OsError{EINVAL, "invalid environment variable: " + name});
    }
  }

  // The program is looked up in the PATH of options.env first, then in this process's PATH, then
  // in the fixed default.
  std::string search_path(kDefaultSearchPath);
  if (const std::string* path = options.env.find("PATH")) {
    search_path = *path;
  } else if (const char* env_path = std::getenv("PATH")) {
    search_path = env_path;
  }
  ORVANE_TRY_ASSIGN(auto executable, find_program(program, search_path));

  // Close-on-exec from the start: other threads may spawn meanwhile, and
  // their children must not inherit our pipe ends.
  UniqueFd out_read, out_write, err_read, err_write;
  const auto make_pipe = [](UniqueFd& read_end, UniqueFd& write_end) -> int {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      return errno;
    }
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return 0;
  };
  // A discarded stream gets no pipe. Its UniqueFd stays invalid, and communicate treats it as a
  // stream that has already ended.
  if (options.stdout_mode == OutputMode::pipe) {
    if (const int e = make_pipe(out_read, out_write); e != 0) {
      return std::unexpected(OsError::from_errno(e));
    }
  }
  if (options.stderr_mode == OutputMode::pipe) {
    if (const int e = make_pipe(err_read, err_write); e != 0) {
      return std::unexpected(OsError::from_errno(e));
    }
  }

  // The input goes into the pipe now, whole, and the write end closes, so
  // the child reads it and then the end of its input.
  UniqueFd in_read;
  if (options.input) {
    // kMaxInput is 64 * 1024, so the message reads "larger than 64 KiB".
    if (options.input->size() > kMaxInput) {
      return std::unexpected(
          OsError{EFBIG, "the input of a child is larger than " +
                             std::to_string(kMaxInput / 1024) + " KiB"});
    }
    UniqueFd in_write;
    if (const int e = make_pipe(in_read, in_write); e != 0) {
      return std::unexpected(OsError::from_errno(e));
    }
    // The pipe is grown to kMaxInput when it is smaller, so that the whole input fits. Without
    // this the write loop below would block forever, because no child exists yet to read.
    if (::fcntl(in_write.get(), F_GETPIPE_SZ) <
            static_cast<int>(kMaxInput) &&
        ::fcntl(in_write.get(), F_SETPIPE_SZ, static_cast<int>(kMaxInput)) <
            0) {
      return std::unexpected(OsError::from_errno(errno));
    }
    std::string_view rest = *options.input;
    // A short write continues with the rest of the input; EINTR retries the same write.
    while (!rest.empty()) {
      const ssize_t n = ::write(in_write.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        return std::unexpected(OsError::from_errno(errno));
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  SpawnResources res;
  const auto route = [&](const UniqueFd& write_end, OutputMode mode,
                         int target) {
    if (mode == OutputMode::pipe) {
      // dup2 clears close-on-exec on the copy.
      return posix_spawn_file_actions_adddup2(&res.actions, write_end.get(),
                                              target);
    }
    // A discarded stream is /dev/null, opened in the child, so the child never writes to our own
    // output.
    return posix_spawn_file_actions_addopen(&res.actions, target, "/dev/null",
                                            O_WRONLY, 0);
  };
  // Children never read our standard input: a buildah step sharing the
  // terminal would take keys meant for the display, and buildah leaves a
  // terminal it was given in non-blocking mode, which breaks the user's
  // shell after the build.
  if (int e = in_read.valid()
                  ? posix_spawn_file_actions_adddup2(&res.actions,
                                                     in_read.get(), STDIN_FILENO)
                  : posix_spawn_file_actions_addopen(
                        &res.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
      e != 0) {
    return std::unexpected(OsError::from_errno(e));
  }
  if (int e = route(out_write, options.stdout_mode, STDOUT_FILENO); e != 0) {
    return std::unexpected(OsError::from_errno(e));
  }
  if (int e = route(err_write, options.stderr_mode, STDERR_FILENO); e != 0) {
    return std::unexpected(OsError::from_errno(e));
  }
  // The caller may block or ignore signals (a signal-handling thread does);
  // the child starts clean.
  sigset_t empty_mask;
  sigset_t all_signals;
  sigemptyset(&empty_mask);
  sigfillset(&all_signals);
  posix_spawnattr_setsigmask(&res.attr, &empty_mask);
  posix_spawnattr_setsigdefault(&res.attr, &all_signals);
  // Neither attribute set above takes effect unless its flag is set here.
  posix_spawnattr_setflags(&res.attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_strings;
  argv_strings.reserve(args.size() + 1);
  // argv[0] is the name as given, not the path that find_program resolved.
  argv_strings.push_back(program);
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  // Without extra variables the child gets our environment as it is.
  std::vector<std::string> env_strings;
  std::vector<char*> envp;
  // When env is empty, envp stays empty, and posix_spawn below is given environ instead.
  if (!options.env.empty()) {
    env_strings = child_environment(options.env);
    envp = pointers(env_strings);
  }
  std::vector<char*> argv = pointers(argv_strings);

  pid_t pid = -1;
  // glibc reports a failed exec (missing file, no permission) here.
  const int rc =
      ::posix_spawn(&pid, executable.c_str(), &res.actions, &res.attr,
                    argv.data(), envp.empty() ? environ : envp.data());
  // posix_spawn returns an errno value, not -1.
  if (rc != 0) {
    return std::unexpected(OsError::from_errno(rc));
  }
  // The write ends and in_read close when spawn returns. The child holds its own copies, so the
  // read ends reach end of file once the child and its descendants close theirs.
  return ChildProcess(pid, std::move(out_read), std::move(err_read));
}

// pid_ becomes -1 in the moved-from object, so its destructor neither kills nor reaps.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      exited_(other.exited_),
      status_(other.status_),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {}

ChildProcess::~ChildProcess() {
  out_.reset();
  err_.reset();
  // pid_ > 0 excludes a moved-from object, and exited_ excludes a child that was already reaped.
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    // The wait blocks, and it ends because SIGKILL cannot be caught.
    [[maybe_unused]] auto reaped = reap(true);
  }
}

std::expected<bool, OsError> ChildProcess::reap(bool block) {
  // A reaped pid must not be waited for again; status_ already holds the result.
  if (exited_) {
    return true;
  }
  while (true) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (r == pid_) {
      exited_ = true;
      status_ = status;
      return true;
    }
    // Only possible with WNOHANG: the child is still running.
    if (r == 0) {
      return false;
    }
    if (errno != EINTR) {
      const int e = errno;
      // Nothing left to wait for; the destructor must not try again.
      exited_ = e == ECHILD;
      return std::unexpected(OsError::from_errno(e));
    }
  }
}

Result<int> ChildProcess::communicate(OutputReceiver& receiver,
                                      const Cancellation* cancellation,
                                      const Cancellation* stop) {
  using Clock = std::chrono::steady_clock;
  // With a cancellation the child's exit must be noticed even while it keeps
  // no pipe open; a pidfd turns the exit into a poll event.
  const Cancellation* const switches[] = {cancellation, stop};
  // Without either switch there is no pidfd, and the loop relies on pipe end of file and a
  // blocking reap.
  const bool watched = cancellation != nullptr || stop != nullptr;
  const Cancellation* fired = nullptr;
  UniqueFd pidfd;
  if (watched) {
    pidfd = open_pidfd(pid_);
  }
  bool interrupted = false;
  bool killed = false;
  Clock::time_point kill_at;
  // Each read takes up to 64 KiB, and chunks are passed on at whatever size read returns, not
  // split at lines.
  char buffer[65536];

  while (true) {
    // The loop ends once the child is reaped and either both pipes have ended or a switch fired.
    // After an interruption, output still left in the pipes is not read.
    if (exited_ && (interrupted || (!out_.valid() && !err_.valid()))) {
      break;
    }
    // With nothing left to poll and no switches, the loop blocks in waitpid instead of polling an
    // empty set.
    if (!exited_ && !out_.valid() && !err_.valid() && !watched) {
      if (auto r = reap(true); !r) {
        return fail(IoError{r.error()});
      }
      continue;
    }

    // At most five descriptors: two pipes, two switches and the pidfd.
    pollfd fds[5];
    nfds_t count = 0;
    int out_index = -1, err_index = -1, pid_index = -1;
    int cancel_index[2] = {-1, -1};
    if (out_.valid()) {
      out_index = static_cast<int>(count);
      fds[count++] = pollfd{out_.get(), POLLIN, 0};
    }
    if (err_.valid()) {
      err_index = static_cast<int>(count);
      fds[count++] = pollfd{err_.get(), POLLIN, 0};
    }
    for (std::size_t k = 0; k < 2; ++k) {
      // After a switch fires, neither switch is polled again, so SIGTERM is sent only once.
      if (switches[k] != nullptr && !interrupted) {
        cancel_index[k] = static_cast<int>(count);
        fds[count++] = pollfd{switches[k]->fd(), POLLIN, 0};
      }
    }
    if (watched && !exited_ && pidfd.valid()) {
      pid_index = static_cast<int>(count);
      fds[count++] = pollfd{pidfd.get(), POLLIN, 0};
    }
    int timeout = -1;
    if (interrupted && !killed) {
      timeout = poll_timeout(kill_at);
    }
    // Without a pidfd, the exit is noticed only by non-blocking reaps, at least every 50 ms. For
    // example, a kill deadline 2000 ms away still wakes poll every 50 ms.
    if (watched && !exited_ && !pidfd.valid() &&
        (timeout < 0 || timeout > 50)) {
      timeout = 50;  // no pidfd: look at the child now and then
    }

    // EINTR restarts the iteration, which rebuilds the descriptor set.
    if (::poll(fds, count, timeout) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(IoError{OsError::from_errno(errno)});
    }

    // Each ready stream is read once per iteration. A read returning 0 marks end of file and drops
    // the stream; a read error is reported once, and the stream is dropped as well.
    const auto drain = [&](int index, UniqueFd& fd, Stream stream) {
      if (index < 0 || fds[index].revents == 0) {
        return;
      }
      const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n > 0) {
        receiver.on_output(
            stream, std::string_view(buffer, static_cast<std::size_t>(n)));
      } else if (n == 0) {
        fd.reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        receiver.on_read_error(stream, OsError::from_errno(errno));
        fd.reset();
      }
    };
    drain(out_index, out_, Stream::out);
    drain(err_index, err_, Stream::err);

    // The first fired switch in order wins; `fired` supplies the grace period and, later, the
    // signal reported.
    for (std::size_t k = 0; k < 2 && !interrupted; ++k) {
      if (cancel_index[k] >= 0 && fds[cancel_index[k]].revents != 0) {
        interrupted = true;
        fired = switches[k];
        ::kill(pid_, SIGTERM);
        kill_at = Clock::now() + fired->grace();
      }
    }
    if (watched && !exited_) {
      // A non-blocking reap runs when the pidfd signals an exit, on every wakeup when there is no
      // pidfd, and after an interruption, so the loop can end as soon as the child is gone.
      const bool look = interrupted || !pidfd.valid() ||
                        (pid_index >= 0 && fds[pid_index].revents != 0);
      if (look) {
        if (auto r = reap(false); !r) {
          return fail(IoError{r.error()});
        }
      }
    }
    // Once the grace period is over, SIGKILL is sent and the reap blocks, because the child cannot
    // outlive it.
    if (interrupted && !exited_ && !killed && Clock::now() >= kill_at) {
      ::kill(pid_, SIGKILL);
      killed = true;
      if (auto r = reap(true); !r) {
        return fail(IoError{r.error()});
      }
    }
  }
  // An interrupted run reports Interrupted even when the child exited on its own during the grace
  // period.
  if (interrupted) {
    return fail(Interrupted{fired->signal()});
  }
  // This is the raw waitpid status; exit_code_from_status turns it into an exit code.
  return status_;
}

}  // namespace orvane_builder::buildah
