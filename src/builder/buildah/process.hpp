#pragma once

// Child processes: the only code that touches posix_spawn, pipes, poll and
// waitpid. An argument vector goes straight to the child; no shell is ever
// put in between.

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "builder/error.hpp"
#include "builder/string_map.hpp"

namespace orvane_builder::buildah {

class Cancellation;

// Owns one file descriptor and closes it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset(std::exchange(other.fd_, -1));
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership: the caller closes it.
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The exit code in a waitpid status; -1 when a signal ended the child.
int exit_code_from_status(int wait_status);

// The executable `name` stands for: `name` itself when it holds a "/",
// otherwise the first executable regular file of that name in the
// colon-separated `search_path` (an empty entry is the current directory).
std::expected<std::string, OsError> find_program(std::string_view name,
                                                 std::string_view search_path);

enum class Stream { out, err };
enum class OutputMode { pipe, discard };

struct SpawnOptions {
  // Added to the inherited environment; a name already there is replaced.
  // A PATH given here is also where a program name is looked up.
  StringMap env;
  OutputMode stdout_mode = OutputMode::pipe;
  OutputMode stderr_mode = OutputMode::pipe;
  // The child's whole standard input, which then ends; without it standard
  // input is /dev/null. It must fit into a pipe (kMaxInput): it is written
  // before the child starts, so that no thread has to feed it.
  std::optional<std::string> input;
};

inline constexpr std::size_t kMaxInput = 64 * 1024;

// Receives what a child writes, on the thread that runs communicate().
class OutputReceiver {
 public:
  virtual ~OutputReceiver() = default;
  virtual void on_output(Stream stream, std::string_view chunk) = 0;
  // A read failed; that stream is treated as ended.
  virtual void on_read_error(Stream stream, const OsError& error) = 0;
};

// One running child with its output pipes. Move-only.
class ChildProcess {
 public:
  // Starts `program` (see find_program; the PATH of `options.env`, else of
  // this process) with `args` after argv[0]. Standard input is options.input;
  // signal dispositions are reset to default and the signal mask is empty in
  // the child. Fails when the program cannot be found or started, or when an
  // argument or variable holds a NUL byte (it could not reach the child
  // whole), or when `options.input` is larger than kMaxInput.
  static std::expected<ChildProcess, OsError> spawn(
      const std::string& program, const std::vector<std::string>& args,
      const SpawnOptions& options = {});

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child nobody waited for (an early return) is killed and reaped, so no
  // zombie and no descriptor outlives this object.
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // Reads both pipes until both end, handing every chunk to `receiver` in
  // reading order, then waits for the child and returns its waitpid status.
  // With `cancellation` set and fired: the child gets SIGTERM, then SIGKILL
  // after the grace period, is reaped, and the result is Interrupted. `stop`
  // is a second such switch (a build's own). Fails with IoError when polling
  // or waiting fails.
  Result<int> communicate(OutputReceiver& receiver,
                          const Cancellation* cancellation = nullptr,
                          const Cancellation* stop = nullptr);

 private:
  ChildProcess(pid_t pid, UniqueFd out, UniqueFd err)
      : pid_(pid), out_(std::move(out)), err_(std::move(err)) {}

  // waitpid, retried on EINTR. `block` false: returns whether it exited.
  std::expected<bool, OsError> reap(bool block);

  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
  UniqueFd out_;
  UniqueFd err_;
};

}  // namespace orvane_builder::buildah
