/*
 * Drives tmux through a private socket. run_command spawns a program with its stdout captured
 * through a pipe. Each TmuxSession method wraps a tmux argument list around the one session named
 * display. wait_for polls the captured screen until a predicate holds or a deadline passes.
 */
#include "support/tmux.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

// posix_spawnp takes the environment explicitly, and passing environ gives the child this
// process's variables.
extern char** environ;

namespace orvane_test {

CommandRun run_command(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child except the write end that dup2 places on
  // stdout; a failed pipe gives status -1 and no output.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  pid_t pid = 0;
  const int spawned =
      ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  CommandRun result;
  if (spawned != 0) {
    ::close(fds[0]);
    return result;
  }
  char buf[4096];
  ssize_t n = 0;
  // Reads until end of file, once every holder of the child's stdout has closed it; the child's
  // stderr is not captured.
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
    result.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  // Retries only on EINTR, and the loop body is empty.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal gives -1, the same as not starting.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

bool TmuxSession::start(int columns, int rows, const std::string& command) const {
  return tmux({"new-session", "-d", "-x", std::to_string(columns), "-y",
               std::to_string(rows), "-s", "display", command})
             .status == 0;
}

CommandRun TmuxSession::tmux(std::vector<std::string> args) const {
  // -f /dev/null stops tmux from reading a user configuration file.
  std::vector<std::string> argv = {"tmux", "-S", socket_, "-f", "/dev/null"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv);
}

std::string TmuxSession::screen() const {
  // -S -100 also takes up to 100 lines of scroll-back above the visible pane.
  return tmux({"capture-pane", "-p", "-S", "-100", "-t", "display"}).out;
}

std::string TmuxSession::format(const std::string& f) const {
  return tmux({"display-message", "-p", "-t", "display", f}).out;
}

void TmuxSession::keys(const std::string& key) const {
  // The result is ignored; a key name such as Enter or C-c is passed for tmux to parse.
  tmux({"send-keys", "-t", "display", key});
}

std::string TmuxSession::wait_for(
    const std::function<bool(const std::string&)>& ready,
    const std::string& what, int seconds) const {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::string last;
  // Each poll runs one tmux capture and then sleeps 50 ms, so the default 20 seconds allows at
  // most about 400 polls.
  while (std::chrono::steady_clock::now() < deadline) {
    last = screen();
    if (ready(last)) {
      return last;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // ADD_FAILURE records a non-fatal failure, so the caller still gets the last screen and the test
  // goes on.
  ADD_FAILURE() << "timed out waiting for " << what << "; screen:\n" << last;
  return last;
}

std::string TmuxSession::wait_for_text(const std::string& text,
                                       int seconds) const {
  return wait_for(
      [&](const std::string& s) { return s.find(text) != std::string::npos; },
      "\"" + text + "\"", seconds);
}

}  // namespace orvane_test
