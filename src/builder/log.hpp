#pragma once

// Logging for the whole program: levelled events per target (module path),
// spans with fields, a filter read from SPDLOG_LEVEL, lines on stderr.
//
//   2026-12-12T15:50:29.441156Z  INFO build{context=/src/app}: Starting build
//
// Spans are per thread: a build runs its steps on one thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane_builder::log {

enum class Level { trace, debug, info, warn, error, off };

// Targets, equal to the namespaces that log.
inline constexpr std::string_view kCli = "orvane_build";
inline constexpr std::string_view kBuilder = "orvane_builder::builder";
inline constexpr std::string_view kBuildah = "orvane_builder::buildah";
inline constexpr std::string_view kExecutor = "orvane_builder::buildah::executor";
inline constexpr std::string_view kInstall = "orvane_builder::buildah::install";
inline constexpr std::string_view kParser = "orvane_builder::dockerfile::parser";
inline constexpr std::string_view kPipeline = "orvane_builder::pipeline::executor";

// A parsed filter: directives "level" and "target=level", comma-separated. A
// target directive covers that module path and everything below it; the most
// specific one wins. Targets no directive covers use `default_level`.
struct Filter {
  Level default_level = Level::info;
  std::vector<std::pair<std::string, Level>> directives;

  Level level_for(std::string_view target) const;
  bool enabled(std::string_view target, Level level) const;
};

// nullopt when `text` does not parse.
std::optional<Filter> parse_filter(std::string_view text);

// Installs the process-wide logger writing to stderr. `filter_text` is the
// raw SPDLOG_LEVEL value (nullopt when unset or not UTF-8; an unparsable
// value means "info"). Call once, before other threads start.
void install(std::optional<std::string> filter_text, bool color);

bool enabled(std::string_view target, Level level);
void write(std::string_view target, Level level, std::string_view message);

inline void trace(std::string_view target, std::string_view message) {
  write(target, Level::trace, message);
}
inline void debug(std::string_view target, std::string_view message) {
  write(target, Level::debug, message);
}
inline void info(std::string_view target, std::string_view message) {
  write(target, Level::info, message);
}
inline void warn(std::string_view target, std::string_view message) {
  write(target, Level::warn, message);
}
inline void error(std::string_view target, std::string_view message) {
  write(target, Level::error, message);
}

// Enters a span on the calling thread for the object's lifetime; events
// logged meanwhile are prefixed with name{field=value ...}:.
class Span {
 public:
  Span(std::string_view name,
       std::vector<std::pair<std::string, std::string>> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
};

// While held, lines are kept in memory (with their original timestamps) and
// written, in order, by release(). Used while a full-screen display owns the
// terminal. Both are safe from any thread.
void hold();
void release();

// Test hook: while set, every enabled event also goes to `capture` as
// (target, level, message with span prefix). Pass nullptr to clear.
using Capture = std::function<void(std::string_view target, Level level,
                                   std::string_view message)>;
void set_capture(Capture capture);

// The span prefix of the calling thread, e.g. "build{context=/x}: ".
std::string span_prefix();

}  // namespace orvane_builder::log
