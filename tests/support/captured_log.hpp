#pragma once

// Log events recorded for a test: every enabled event, from any thread,
// for the lifetime of the object. Only one may exist at a time.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "builder/log.hpp"

namespace orvane_test {

struct LogEvent {
  std::string target;
  orvane_builder::log::Level level;
  std::string message;  // with the span prefix
  friend bool operator==(const LogEvent&, const LogEvent&) = default;
};

struct LogLine {
  orvane_builder::log::Level level;
  std::string message;
  friend bool operator==(const LogLine&, const LogLine&) = default;
};

class CapturedLog {
 public:
  CapturedLog();
  ~CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<LogEvent> events() const;
  // The events of `target`, without it.
  std::vector<LogLine> lines(std::string_view target) const;
  // The messages of `target`, at `level` when given.
  std::vector<std::string> messages(
      std::string_view target,
      std::optional<orvane_builder::log::Level> level = std::nullopt) const;

 private:
  mutable std::mutex mutex_;
  std::vector<LogEvent> events_;
};

// The lines of `text`, split at line feeds; a final line feed ends the last
// line rather than starting an empty one.
std::vector<std::string> lines_of(std::string_view text);

}  // namespace orvane_test
