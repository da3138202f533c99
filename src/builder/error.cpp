/*
 * Turns a BuildError into text and attaches a source position to it. body() maps each alternative
 * of the error variant to a message, which spans several lines for RunFailed. display() prefixes
 * that message with file:line from place(). debug() renders the same value in a structured, quoted
 * form for diagnostics. at() records the place once, and place() falls back to the line a reader
 * error already carries. The OsError helpers wrap errno values with their strerror text, and
 * cause() exposes the OsError held by the two alternatives that have one.
 */
#include "builder/error.hpp"

#include <fmt/format.h>

#include <cstring>

#include "builder/buildah/install.hpp"
#include "builder/debug_format.hpp"

namespace orvane_builder {
namespace {

// Merges the call operators of several lambdas into one visitor for std::visit; a missing
// alternative is a compile error.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// Two overloads let signed fields such as exit codes and unsigned sizes both print without
// conversion.
std::string num(std::int64_t v) { return std::to_string(v); }
std::string num(std::uint64_t v) { return std::to_string(v); }

// Prints an OsError as a struct-like record, with the message escaped by debug_quote.
std::string os_debug(const OsError& e) {
  return "Os { code: " + std::to_string(e.code) +
         ", message: " + debug_quote(e.message) + " }";
}

}  // namespace

OsError OsError::from_errno(int errno_value) {
  return OsError{errno_value, std::strerror(errno_value)};
}

// The context comes first, as in "open foo: No such file or directory".
OsError OsError::from_errno(int errno_value, const std::string& what) {
  return OsError{errno_value, what + ": " + std::strerror(errno_value)};
}

// Carries ENOENT with a caller-given message in place of the strerror text.
OsError OsError::not_found(std::string message) {
  return OsError{ENOENT, std::move(message)};
}

namespace {

// The line a reader error carries, 0 for every other error.
std::size_t reader_line(const BuildError::Value& value) {
  if (const auto* parse = std::get_if<DockerfileParse>(&value)) {
    return parse->line;
  }
  if (const auto* invalid = std::get_if<InvalidInstruction>(&value)) {
    return invalid->line;
  }
  return 0;
}

}  // namespace

// Consumes the error and returns it with a place, for chaining on a temporary. A place set earlier
// wins, so the innermost caller's position is kept, and an Interrupted error never gets a place.
BuildError BuildError::at(std::string_view file, std::size_t line) && {
  if (place_ || std::holds_alternative<Interrupted>(value_)) {
    return std::move(*this);
  }
  const std::size_t own = reader_line(value_);
  if (own != 0) {
    line = own;
  }
  if (line != 0) {
    place_ = SourcePlace{std::string(file), line};
  }
  return std::move(*this);
}

// Without at(), a reader error is still placed, under the file name "Dockerfile"; other errors
// have no place.
std::optional<SourcePlace> BuildError::place() const {
  if (place_) {
    return place_;
  }
  if (const std::size_t line = reader_line(value_); line != 0) {
    return SourcePlace{"Dockerfile", line};
  }
  return std::nullopt;
}

// For example, a StageNotFound placed at Dockerfile:3 reads "Dockerfile:3: Stage 'x' not found in
// Dockerfile"; an unplaced error shows the body alone.
std::string BuildError::display() const {
  std::string text = body();
  if (const auto where = place()) {
    return fmt::format("{}:{}: {}", where->file, where->line, text);
  }
  return text;
}

// Builds the message without a position; every alternative of the variant must have a lambda here
// for std::visit to compile.
std::string BuildError::body() const {
  return std::visit(
      Overloaded{
          [](const DockerfileParse& e) {
            // The parser's text is used as is, with no prefix.
            return e.message;
          },
          [](const ContextRead& e) {
            // Only the OsError message is shown here, not its code; debug() shows both.
            return fmt::format("Failed to read build context at '{}': {}",
                               e.path, e.source.message);
          },
          [](const PathEscape& e) {
            return fmt::format(
                "Path escape attempt: '{}' escapes build context", e.path);
          },
          [](const FileIgnored& e) {
            return fmt::format("File '{}' is ignored by .dockerignore", e.path);
          },
          [](const SourceNotFound& e) {
            return fmt::format(
                "{} {}: no such file or directory in the build context",
                e.instruction, e.source);
          },
          [](const StageNotFound& e) {
            return fmt::format("Stage '{}' not found in Dockerfile", e.name);
          },
          [](const RunFailed& e) {
            // Each kept output line goes on its own line after the header, indented by two spaces,
            // e.g. "make: exit code 2; its last lines of output:\n  error".
            std::string text =
                fmt::format("{}: exit code {}", e.command, e.exit_code);
            if (!e.last_lines.empty()) {
              text += "; its last lines of output:";
              for (const auto& line : e.last_lines) {
                text += "\n  " + line;
              }
            }
            return text;
          },
          [](const LayerCreate& e) {
            return fmt::format("Failed to create layer: {}", e.message);
          },
          [](const CacheError& e) {
            return fmt::format("Cache error: {}", e.message);
          },
          [](const RegistryError& e) {
            return fmt::format("Registry error: {}", e.message);
          },
          [](const IoError& e) {
            return fmt::format("IO error: {}", e.error.message);
          },
          [](const VariableExpansion& e) {
            return fmt::format("Variable expansion failed: {}", e.text);
          },
          [](const InvalidInstruction& e) {
            return fmt::format("Invalid instruction '{}': {}", e.instruction,
                               e.reason);
          },
          [](const BuildahExecution& e) {
            // stderr_text is appended raw, so multi-line output makes the message multi-line.
            return fmt::format(
                "Buildah execution failed: {} (exit code {}): {}", e.command,
                e.exit_code, e.stderr_text);
          },
          [](const ContextTooLarge& e) {
            return fmt::format(
                "Build context too large: {} bytes (max: {} bytes)", e.size,
                e.max);
          },
          [](const BaseImageNotFound& e) {
            return fmt::format("Base image not found: {}", e.image);
          },
          [](const CircularDependency& e) {
            // debug_list renders the stage names as a list inside the message.
            return fmt::format(
                "Circular dependency detected in multi-stage build: {}",
                debug_list(e.stages));
          },
          [](const BuildahNotFound& e) {
            return fmt::format("Buildah not found: {}", e.message);
          },
          [](const KImagefileParse& e) {
            return fmt::format("KImagefile parse error: {}", e.message);
          },
          [](const KImagefileValidation& e) {
            return fmt::format("KImagefile validation error: {}", e.message);
          },
          [](const PipelineError& e) {
            return fmt::format("Pipeline error: {}", e.message);
          },
          [](const BuildahMissing& e) {
            // install_instructions receives both release values held by the error.
            return fmt::format(
                "Buildah not found. {}",
                buildah::install_instructions({e.os_release, e.lsb_release}));
          },
          [](const BuildahTooOld& e) {
            return fmt::format(
                "Buildah version {} is below minimum required version {}",
                e.found, e.required);
          },
          [](const BuildahVersionParse& e) {
            return fmt::format("Failed to parse buildah version output: {}",
                               e.text);
          },
          [](const BuildahExecutionFailed& e) {
            return fmt::format("Failed to execute buildah: {}", e.text);
          },
          [](const UnsupportedPlatform& e) {
            return fmt::format("Unsupported platform: {}/{}", e.os, e.arch);
          },
          [](const DownloadFailed& e) {
            return fmt::format("Download failed: {}", e.text);
          },
          [](const Interrupted& e) {
            // Reports the signal number, e.g. "Interrupted by signal 2".
            return fmt::format("Interrupted by signal {}", e.signal);
          },
      },
      value_);
}

// Field-by-field form for logs and tests. Strings go through debug_quote, lists through debug_list
// and numbers through num. Field names follow the variant member names, except that stderr_text is
// shown as stderr.
std::string BuildError::debug() const {
  return std::visit(
      Overloaded{
          [](const DockerfileParse& e) {
            // The line is widened to uint64 so that the unsigned num overload is chosen.
            return "DockerfileParse { message: " + debug_quote(e.message) +
                   ", line: " + num(std::uint64_t{e.line}) + " }";
          },
          [](const ContextRead& e) {
            return "ContextRead { path: " + debug_quote(e.path) +
                   ", source: " + os_debug(e.source) + " }";
          },
          [](const PathEscape& e) {
            return "PathEscape { path: " + debug_quote(e.path) + " }";
          },
          [](const FileIgnored& e) {
            return "FileIgnored { path: " + debug_quote(e.path) + " }";
          },
          [](const SourceNotFound& e) {
            return "SourceNotFound { instruction: " +
                   debug_quote(e.instruction) +
                   ", source: " + debug_quote(e.source) + " }";
          },
          [](const StageNotFound& e) {
            return "StageNotFound { name: " + debug_quote(e.name) + " }";
          },
          [](const RunFailed& e) {
            return "RunFailed { command: " + debug_quote(e.command) +
                   ", exit_code: " + num(std::int64_t{e.exit_code}) +
                   ", last_lines: " + debug_list(e.last_lines) + " }";
          },
          [](const LayerCreate& e) {
            return "LayerCreate { message: " + debug_quote(e.message) + " }";
          },
          [](const CacheError& e) {
            return "CacheError { message: " + debug_quote(e.message) + " }";
          },
          [](const RegistryError& e) {
            return "RegistryError { message: " + debug_quote(e.message) + " }";
          },
          [](const IoError& e) { return "IoError(" + os_debug(e.error) + ")"; },
          [](const VariableExpansion& e) {
            // Single-text alternatives such as this one and IoError print in tuple form,
            // Name(value), instead of braces.
            return "VariableExpansion(" + debug_quote(e.text) + ")";
          },
          [](const InvalidInstruction& e) {
            return "InvalidInstruction { instruction: " +
                   debug_quote(e.instruction) +
                   ", reason: " + debug_quote(e.reason) +
                   ", line: " + num(std::uint64_t{e.line}) + " }";
          },
          [](const BuildahExecution& e) {
            return "BuildahExecution { command: " + debug_quote(e.command) +
                   ", exit_code: " + num(std::int64_t{e.exit_code}) +
                   ", stderr: " + debug_quote(e.stderr_text) + " }";
          },
          [](const ContextTooLarge& e) {
            return "ContextTooLarge { size: " + num(e.size) +
                   ", max: " + num(e.max) + " }";
          },
          [](const BaseImageNotFound& e) {
            return "BaseImageNotFound { image: " + debug_quote(e.image) + " }";
          },
          [](const CircularDependency& e) {
            return "CircularDependency { stages: " + debug_list(e.stages) + " }";
          },
          [](const BuildahNotFound& e) {
            return "BuildahNotFound { message: " + debug_quote(e.message) + " }";
          },
          [](const KImagefileParse& e) {
            return "KImagefileParse { message: " + debug_quote(e.message) + " }";
          },
          [](const KImagefileValidation& e) {
            return "KImagefileValidation { message: " + debug_quote(e.message) +
                   " }";
          },
          [](const PipelineError& e) {
            return "PipelineError { message: " + debug_quote(e.message) + " }";
          },
          [](const BuildahMissing& e) {
            // The release values are converted with string() so that debug_quote can escape them.
            return "BuildahMissing { os_release: " +
                   debug_quote(e.os_release.string()) +
                   ", lsb_release: " + debug_quote(e.lsb_release.string()) +
                   " }";
          },
          [](const BuildahTooOld& e) {
            return "BuildahTooOld { found: " + debug_quote(e.found) +
                   ", required: " + debug_quote(e.required) + " }";
          },
          [](const BuildahVersionParse& e) {
            return "BuildahVersionParse(" + debug_quote(e.text) + ")";
          },
          [](const BuildahExecutionFailed& e) {
            return "BuildahExecutionFailed(" + debug_quote(e.text) + ")";
          },
          [](const UnsupportedPlatform& e) {
            return "UnsupportedPlatform { os: " + debug_quote(e.os) +
                   ", arch: " + debug_quote(e.arch) + " }";
          },
          [](const DownloadFailed& e) {
            return "DownloadFailed(" + debug_quote(e.text) + ")";
          },
          [](const Interrupted& e) {
            return "Interrupted { signal: " + num(std::int64_t{e.signal}) + " }";
          },
      },
      value_);
}

// Only ContextRead and IoError wrap an OsError; every other alternative has no cause.
std::optional<OsError> BuildError::cause() const {
  if (const auto* e = std::get_if<ContextRead>(&value_)) {
    return e->source;
  }
  if (const auto* e = std::get_if<IoError>(&value_)) {
    return e->error;
  }
  return std::nullopt;
}

}  // namespace orvane_builder
