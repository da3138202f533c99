/*
 * Sends the program's log events through a per-target level filter to one spdlog logger, which
 * writes coloured lines with UTC timestamps to stderr; a capture callback can also receive them.
 * install() parses the filter text and builds the formatter, the holdable sink and the logger, and
 * write() depends on what it sets up. write() checks the filter, puts the calling thread's span
 * stack in front of the message, makes the text printable, then hands it to the capture and to the
 * logger. hold() and release() buffer lines in the shared sink and later replay them in order.
 */
#include "builder/log.hpp"

#include <spdlog/details/log_msg_buffer.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "builder/text.hpp"

namespace orvane_builder::log {
namespace {

struct SpanEntry {
  std::string text;  // name{field=value ...}
};

// Each Span constructor pushes one entry and each destructor pops the last, so spans on a thread
// must end in the reverse order of their creation.
thread_local std::vector<SpanEntry> t_spans;

Filter g_filter;  // written once by install(), before other threads exist

std::mutex g_capture_mutex;
Capture g_capture;
// Mirrors whether g_capture is set, so enabled() and write() can test it without taking the mutex.
// Only set_capture() changes it, under that mutex.
std::atomic<bool> g_capture_set{false};

// Matching ignores case, and "warning", "err" and their upper-case forms are accepted as aliases.
std::optional<Level> parse_level(std::string_view text) {
  const std::string t = text::to_lower_ascii(text);
  if (t == "trace") return Level::trace;
  if (t == "debug") return Level::debug;
  if (t == "info") return Level::info;
  if (t == "warn" || t == "warning") return Level::warn;
  if (t == "error" || t == "err") return Level::error;
  if (t == "off") return Level::off;
  return std::nullopt;
}

// Only letters, digits, '_', ':' and '-' pass: "a::b-1" is accepted, while "a b" and "" are
// rejected.
bool valid_target(std::string_view t) {
  if (t.empty()) {
    return false;
  }
  for (char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c >= '0' && c <= '9') || c == '_' || c == ':' || c == '-';
    if (!ok) {
      return false;
    }
  }
  return true;
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::trace:
      return spdlog::level::trace;
    case Level::debug:
      return spdlog::level::debug;
    case Level::info:
      return spdlog::level::info;
    case Level::warn:
      return spdlog::level::warn;
    case Level::error:
      return spdlog::level::err;
    case Level::off:
      break;
  }
  return spdlog::level::off;
}

// Upper-case level name, right-aligned to five columns: " INFO", "ERROR".
class LevelFlag : public spdlog::custom_flag_formatter {
 public:
  // spdlog's err, critical and off levels all fall to the default branch and print as "ERROR".
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view name = "TRACE";
    switch (msg.level) {
      case spdlog::level::trace:
        name = "TRACE";
        break;
      case spdlog::level::debug:
        name = "DEBUG";
        break;
      case spdlog::level::info:
        name = " INFO";
        break;
      case spdlog::level::warn:
        name = " WARN";
        break;
      default:
        name = "ERROR";
        break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

// Forwards to the terminal sink, or keeps messages while held.
class HoldableSink : public spdlog::sinks::sink {
 public:
  explicit HoldableSink(std::shared_ptr<spdlog::sinks::sink> inner)
      : inner_(std::move(inner)) {}

  // A held message is copied into a log_msg_buffer, so its text and timestamp outlive the caller's
  // log_msg.
  void log(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(mutex_);
    if (held_) {
      pending_.emplace_back(msg);
      return;
    }
    inner_->log(msg);
    // Flushing after each line keeps stderr output in step with the events.
    inner_->flush();
  }
  void flush() override {
    std::lock_guard lock(mutex_);
    inner_->flush();
  }
  void set_pattern(const std::string& pattern) override {
    inner_->set_pattern(pattern);
  }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    inner_->set_formatter(std::move(formatter));
  }

  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  // The replay runs under the same lock as log(), so a concurrent log() waits and its line comes
  // after every pending one.
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    for (const auto& msg : pending_) {
      inner_->log(msg);
    }
    pending_.clear();
    inner_->flush();
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<spdlog::sinks::sink> inner_;
  bool held_ = false;
  std::vector<spdlog::details::log_msg_buffer> pending_;
};

std::shared_ptr<HoldableSink> g_sink;
std::shared_ptr<spdlog::logger> g_logger;

}  // namespace

// The longest covering prefix wins, and only whole path segments match. With
// "orvane_builder=debug" and "orvane_builder::buildah=warn", target
// "orvane_builder::buildah::executor" gets warn. "orvane_builderx" matches neither, because the
// remainder must start with "::". Between equal-length prefixes the later directive wins, because
// the comparison is >=.
Level Filter::level_for(std::string_view target) const {
  std::size_t best_len = 0;
  std::optional<Level> best;
  for (const auto& [prefix, level] : directives) {
    const bool covers =
        target == prefix ||
        (target.size() > prefix.size() && target.starts_with(prefix) &&
         target.substr(prefix.size()).starts_with("::"));
    if (covers && (!best || prefix.size() >= best_len)) {
      best = level;
      best_len = prefix.size();
    }
  }
  return best.value_or(default_level);
}

// A threshold of off disables every level; otherwise the enum order trace < debug < info < warn <
// error decides.
bool Filter::enabled(std::string_view target, Level level) const {
  const Level threshold = level_for(target);
  return threshold != Level::off && level >= threshold;
}

// " debug , orvane_build=trace" yields default debug plus one directive, and a later bare level
// replaces an earlier one. One bad part rejects the whole text, and text made only of commas or
// blanks yields nullopt.
std::optional<Filter> parse_filter(std::string_view text) {
  Filter filter;
  bool any = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::string_view part = text::trim_ascii(text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos
                                               : comma - start));
    // Moving start past the end after the last part ends the loop. A trailing comma only adds an
    // empty part, which is skipped.
    start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (part.empty()) {
      continue;
    }
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      const auto level = parse_level(part);
      if (!level) {
        return std::nullopt;
      }
      filter.default_level = *level;
    } else {
      const std::string_view target = text::trim_ascii(part.substr(0, eq));
      const auto level = parse_level(text::trim_ascii(part.substr(eq + 1)));
      if (!level || !valid_target(target)) {
        return std::nullopt;
      }
      filter.directives.emplace_back(std::string(target), *level);
    }
    any = true;
  }
  if (!any) {
    return std::nullopt;
  }
  return filter;
}

void install(std::optional<std::string> filter_text, bool color) {
  std::optional<Filter> parsed;
  if (filter_text) {
    parsed = parse_filter(*filter_text);
  }
  // Unset text and unparsable text both fall back to the default Filter, whose level is info.
  g_filter = parsed.value_or(Filter{});

  auto terminal = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(
      color ? spdlog::color_mode::always : spdlog::color_mode::never);
  auto formatter = std::make_unique<spdlog::pattern_formatter>(
      spdlog::pattern_time_type::utc);
  formatter->add_flag<LevelFlag>('*');
  // %^ and %$ bound the coloured range around the '*' level flag registered above.
  formatter->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v");
  terminal->set_formatter(std::move(formatter));

  g_sink = std::make_shared<HoldableSink>(terminal);
  g_logger = std::make_shared<spdlog::logger>("orvane", g_sink);
  // spdlog itself lets everything through; the filtering happens earlier, in write(), against
  // g_filter.
  g_logger->set_level(spdlog::level::trace);
  g_logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(g_logger);
}

// Reports true whenever a capture is set, even when the filter would drop the event, so the
// capture still sees it.
bool enabled(std::string_view target, Level level) {
  return g_filter.enabled(target, level) ||
         g_capture_set.load(std::memory_order_relaxed);
}

std::string span_prefix() {
  std::string prefix;
  for (const auto& span : t_spans) {
    prefix += span.text;
    prefix += ": ";
  }
  return prefix;
}

void write(std::string_view target, Level level, std::string_view message) {
  // Before install(), g_logger is null, and only a capture receives events.
  const bool to_log = g_logger && g_filter.enabled(target, level);
  const bool to_capture = g_capture_set.load(std::memory_order_relaxed);
  if (!to_log && !to_capture) {
    return;
  }
  std::string line = span_prefix();
  line += message;
  // Messages quote file names, tags and file content.
  line = text::printable(line);
  if (to_capture) {
    std::lock_guard lock(g_capture_mutex);
    // Checked again under the lock, because the capture may have been cleared after the flag was
    // read.
    if (g_capture) {
      g_capture(target, level, line);
    }
  }
  if (to_log) {
    g_logger->log(to_spdlog(level), std::string_view(line));
  }
}

// Span("build", {{"context", "/x"}}) pushes "build{context=/x}"; without fields it pushes just
// "build".
Span::Span(std::string_view name,
           std::vector<std::pair<std::string, std::string>> fields) {
  std::string text(name);
  if (!fields.empty()) {
    text += '{';
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) {
        text += ' ';
      }
      text += fields[i].first;
      text += '=';
      text += fields[i].second;
    }
    text += '}';
  }
  t_spans.push_back(SpanEntry{std::move(text)});
}

Span::~Span() { t_spans.pop_back(); }

void hold() {
  if (g_sink) {
    g_sink->hold();
  }
}

void release() {
  if (g_sink) {
    g_sink->release();
  }
}

void set_capture(Capture capture) {
  std::lock_guard lock(g_capture_mutex);
  g_capture = std::move(capture);
  // Passing nullptr clears the callback and turns the flag off.
  g_capture_set.store(static_cast<bool>(g_capture), std::memory_order_relaxed);
}

}  // namespace orvane_builder::log
