/*
 * Runs a docker-registry child process for tests, optionally behind htpasswd authentication, and
 * learns the address it bound from its standard error. The constructors write any auth settings,
 * then call start with port 0 so the kernel picks a free port. restart stops it and starts it
 * again on the same address. After startup a thread keeps draining the registry's log. stop
 * terminates and reaps the child, then joins that thread and closes the pipe. The file also
 * provides a loopback address with nothing listening and ScopedEnv, which sets an environment
 * variable for its lifetime.
 */
#include "local_registry.hpp"

#include "e2e_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

// Passed to posix_spawn, so the registry inherits the test's environment.
extern char** environ;

namespace orvane_e2e {
namespace {

constexpr const char* kRegistry = "/usr/bin/docker-registry";
constexpr std::string_view kListening = "listening on ";
// The limit applies to each wait in poll, not to the whole startup.
constexpr int kStartTimeoutMs = 60000;

// Reads `fd` until a whole line is in `pending`; false on end of file or
// when nothing arrives in time.
bool read_line(int fd, std::string& pending, std::string& line) {
  while (true) {
    const auto newline = pending.find('\n');
    if (newline != std::string::npos) {
      line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      return true;
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, kStartTimeoutMs);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      return false;
    }
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

LocalRegistry::LocalRegistry() { start("127.0.0.1:0"); }

LocalRegistry::LocalRegistry(const std::string& user,
                             const std::string& password) {
  // -B hashes with bcrypt, -b takes the password from the command line, and -c creates the file.
  const auto file = dir_.path() / "htpasswd";
  const auto made = run_process({"htpasswd", "-Bbc", file.string(), user,
                                 password});
  // start is never called here, so address_ stays empty.
  if (made.exit_code != 0) {
    ADD_FAILURE() << "htpasswd (Debian package apache2-utils) failed: "
                  << made.err;
    return;
  }
  // Appended to config.yml by every start, so restart keeps authentication.
  extra_config_ = "auth:\n  htpasswd:\n    realm: orvane-e2e\n    path: " +
                  file.string() + "\n";
  start("127.0.0.1:0");
}

LocalRegistry::~LocalRegistry() { stop(); }

// Clearing address_ lets start's empty check catch a failed restart. Listening on the old address
// keeps clients configured with it working.
void LocalRegistry::restart() {
  stop();
  const std::string address = address_;
  address_.clear();
  start(address);
  if (address_ != address) {
    ADD_FAILURE() << "the registry came back on " << address_ << ", not "
                  << address;
  }
}

void LocalRegistry::start(const std::string& listen) {
  if (::access(kRegistry, X_OK) != 0) {
    ADD_FAILURE() << kRegistry << " missing (Debian package docker-registry)";
    return;
  }
  const auto config =
      dir_.write("config.yml",
                 "version: 0.1\n"
                 "log:\n  level: info\n"
                 "storage:\n  filesystem:\n    rootdirectory: " +
                     (dir_.path() / "data").string() +
                     "\n"
                     "http:\n  addr: " +
                     listen + "\n" + extra_config_);
  // O_CLOEXEC keeps the pipe ends out of the child, which receives only the dup2 copy on fd 2.
  // Closing fds[1] in the parent lets reads see end of file once the registry exits.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  const std::string config_path = config.string();
  char* argv[] = {const_cast<char*>(kRegistry), const_cast<char*>("serve"),
                  const_cast<char*>(config_path.c_str()), nullptr};
  const int rc =
      ::posix_spawn(&pid_, kRegistry, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // Stored even when the spawn fails, so stop still closes it.
  stderr_fd_ = fds[0];
  if (rc != 0) {
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << kRegistry;
    return;
  }
  // The registry names the address it bound once it listens.
  std::string pending;
  std::string line;
  while (read_line(stderr_fd_, pending, line)) {
    const auto at = line.find(kListening);
    if (at == std::string::npos) {
      continue;
    }
    const auto start = at + kListening.size();
    const auto end = line.find_first_of("\" ", start);
    address_ = line.substr(start, end == std::string::npos ? end : end - start);
    break;
  }
  if (address_.empty()) {
    ADD_FAILURE() << "docker-registry did not start listening";
    return;
  }
  // Keep reading, so that its log never fills the pipe and stalls it.
  drain_ = std::jthread([fd = stderr_fd_] {
    char buffer[4096];
    while (true) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n == 0 || (n < 0 && errno != EINTR)) {
        return;
      }
    }
  });
}

// The child is reaped before the join, because the drain thread's read returns 0 only once the
// registry's write end is gone. The resets make a second call, such as the destructor after
// restart, do nothing.
void LocalRegistry::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (drain_.joinable()) {
    drain_.join();  // the pipe reached its end with the registry
  }
  if (stderr_fd_ >= 0) {
    ::close(stderr_fd_);
    stderr_fd_ = -1;
  }
}

// One insecure [[registry]] entry per address, ours first. Each call overwrites the same file in
// dir_ and returns its path.
std::string LocalRegistry::write_registries_conf(
    const std::vector<std::string>& more) const {
  std::string text;
  std::vector<std::string> addresses{address_};
  addresses.insert(addresses.end(), more.begin(), more.end());
  for (const auto& address : addresses) {
    text += "[[registry]]\nlocation = \"" + address + "\"\ninsecure = true\n\n";
  }
  return dir_.write("registries.conf", text).string();
}

std::string closed_loopback_address() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  std::string address = "127.0.0.1:1";
  if (fd >= 0 &&
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
    address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  }
  if (fd >= 0) {
    ::close(fd);
  }
  return address;
}

// saved_ is set only when the variable existed, so the destructor either restores the old value or
// unsets the variable.
ScopedEnv::ScopedEnv(std::string name, const std::string& value)
    : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) {
    saved_ = old;
  }
  ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (saved_) {
    ::setenv(name_.c_str(), saved_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace orvane_e2e
