#pragma once

// A tmux server of a test's own (its socket in a temp dir), for programs that
// need a real terminal: start a session, read the screen, press keys.

#include <functional>
#include <string>
#include <vector>

namespace orvane_test {

struct CommandRun {
  int status = -1;  // exit status, -1 when killed or not started
  std::string out;  // standard output
};

// Runs `argv` (searched in PATH) and collects its standard output.
CommandRun run_command(const std::vector<std::string>& argv);

class TmuxSession {
 public:
  explicit TmuxSession(std::string socket) : socket_(std::move(socket)) {}
  ~TmuxSession() { tmux({"kill-server"}); }
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  // Starts the session "display" of `columns` x `rows` running `command`.
  bool start(int columns, int rows, const std::string& command) const;

  CommandRun tmux(std::vector<std::string> args) const;
  std::string screen() const;
  // A tmux format such as #{alternate_on}, evaluated for the pane.
  std::string format(const std::string& f) const;
  void keys(const std::string& key) const;

  // Polls the pane (tmux draws on its own schedule) until `ready` holds;
  // records a test failure with the last screen after `seconds`.
  std::string wait_for(const std::function<bool(const std::string&)>& ready,
                       const std::string& what, int seconds = 20) const;
  std::string wait_for_text(const std::string& text, int seconds = 20) const;

 private:
  std::string socket_;
};

inline bool has(const std::string& screen, const std::string& text) {
  return screen.find(text) != std::string::npos;
}

}  // namespace orvane_test
