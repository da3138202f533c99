/*
 * Installs a capture callback into the builder's log on construction and clears it on destruction.
 * The callback appends each event under mutex_. events() copies the list under the same lock, so
 * lines and messages filter a snapshot without holding it. lines_of splits text at line feeds.
 */
#include "support/captured_log.hpp"

namespace orvane_test {

namespace log = orvane_builder::log;

CapturedLog::CapturedLog() {
  // The lambda captures this, so the callback has to be cleared before the object dies, and the
  // destructor does that.
  log::set_capture([this](std::string_view target, log::Level level,
                          std::string_view message) {
    std::lock_guard lock(mutex_);
    events_.push_back(
        {std::string(target), level, std::string(message)});
  });
}

CapturedLog::~CapturedLog() { log::set_capture(nullptr); }

std::vector<LogEvent> CapturedLog::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<LogLine> CapturedLog::lines(std::string_view target) const {
  std::vector<LogLine> out;
  // events() returns a copy, so moving messages out of it leaves events_ untouched.
  for (auto& event : events()) {
    if (event.target == target) {
      out.push_back({event.level, std::move(event.message)});
    }
  }
  return out;
}

std::vector<std::string> CapturedLog::messages(
    std::string_view target, std::optional<log::Level> level) const {
  std::vector<std::string> out;
  for (auto& event : events()) {
    if (event.target == target && (!level || event.level == *level)) {
      out.push_back(std::move(event.message));
    }
  }
  return out;
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    lines.emplace_back(text.substr(start, end - start));
    // Stepping past the line feed means a trailing one ends the loop with start equal to the size,
    // so "a\n" gives one line while "a\n\nb" gives "a", "" and "b".
    start = end + 1;
  }
  return lines;
}

}  // namespace orvane_test
