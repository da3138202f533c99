#pragma once

// The one error type of the builder library. Every operation that can fail
// returns std::expected<T, BuildError>; display() is what users read.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace orvane_builder {

// An operating-system error: the errno value (0 when synthesised) and the
// system's description of it, which is what gets displayed.
struct OsError {
  int code = 0;
  std::string message;

  // The error for `errno_value`, described by strerror.
  static OsError from_errno(int errno_value);
  // The same, saying what failed: "WHAT: description".
  static OsError from_errno(int errno_value, const std::string& what);
  // An error of kind "not found" with a message of our own.
  static OsError not_found(std::string message);
};

struct DockerfileParse {
  std::string message;
  std::size_t line = 0;
};
struct ContextRead {
  std::string path;
  OsError source;
};
struct PathEscape {
  std::string path;
};
struct FileIgnored {
  std::string path;
};
// A COPY or ADD source that names nothing in the build context.
struct SourceNotFound {
  std::string instruction;  // "COPY" or "ADD"
  std::string source;       // as written, variables expanded
};
struct StageNotFound {
  std::string name;
};
// A RUN step whose command failed: the instruction as written, its exit
// status and the last lines of its output (empty once they were shown).
struct RunFailed {
  std::string command;
  std::int32_t exit_code = 0;
  std::vector<std::string> last_lines{};
};
struct LayerCreate {
  std::string message;
};
struct CacheError {
  std::string message;
};
struct RegistryError {
  std::string message;
};
struct IoError {
  OsError error;
};
struct VariableExpansion {
  std::string text;
};
struct InvalidInstruction {
  std::string instruction;
  std::string reason;
  std::size_t line = 0;  // 1-based line in the Dockerfile; 0 when unknown
};
struct BuildahExecution {
  std::string command;
  std::int32_t exit_code = 0;
  std::string stderr_text;
};
struct ContextTooLarge {
  std::uint64_t size = 0;
  std::uint64_t max = 0;
};
struct BaseImageNotFound {
  std::string image;
};
struct CircularDependency {
  std::vector<std::string> stages;
};
struct BuildahNotFound {
  std::string message;
};
struct KImagefileParse {
  std::string message;
};
struct KImagefileValidation {
  std::string message;
};
struct PipelineError {
  std::string message;
};
// What buildah discovery reports; the build wraps them in BuildahNotFound.
// No usable buildah on this machine: the text carries installation advice,
// read from the two release files each time it is shown.
struct BuildahMissing {
  std::filesystem::path os_release;
  std::filesystem::path lsb_release;
};
struct BuildahTooOld {
  std::string found;
  std::string required;
};
struct BuildahVersionParse {
  std::string text;
};
// buildah could not be run, or `buildah --version` failed.
struct BuildahExecutionFailed {
  std::string text;
};
// Never raised: nothing is downloaded or installed.
struct UnsupportedPlatform {
  std::string os;
  std::string arch;
};
struct DownloadFailed {
  std::string text;
};
// Not a member of the documented vocabulary's texts: the build was stopped by
// SIGINT/SIGTERM. Carries the signal number so the command can exit 128+n.
struct Interrupted {
  int signal = 0;
};

namespace detail {
template <typename T, typename Variant>
struct is_member_of;
template <typename T, typename... Members>
struct is_member_of<T, std::variant<Members...>>
    : std::disjunction<std::is_same<T, Members>...> {};
}  // namespace detail

// Where in a Dockerfile an error arose: the file as the user knows it and
// its 1-based line.
struct SourcePlace {
  std::string file;
  std::size_t line = 0;
  friend bool operator==(const SourcePlace&, const SourcePlace&) = default;
};

class BuildError {
 public:
  using Value =
      std::variant<DockerfileParse, ContextRead, PathEscape, FileIgnored,
                   SourceNotFound, StageNotFound, RunFailed, LayerCreate, CacheError,
                   RegistryError, IoError, VariableExpansion,
                   InvalidInstruction, BuildahExecution, ContextTooLarge,
                   BaseImageNotFound, CircularDependency, BuildahNotFound,
                   KImagefileParse, KImagefileValidation, PipelineError,
                   BuildahMissing, BuildahTooOld, BuildahVersionParse,
                   BuildahExecutionFailed, UnsupportedPlatform, DownloadFailed,
                   Interrupted>;

  // Only the members convert: an unconstrained constructor would make every
  // type look convertible, and clang then recurses checking the constructors
  // of std::expected<T, BuildError>.
  template <typename T>
    requires detail::is_member_of<std::remove_cvref_t<T>, Value>::value
  BuildError(T value)  // NOLINT(google-explicit-constructor): errors convert
      : value_(std::move(value)) {}

  const Value& value() const { return value_; }
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value_);
  }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }

  // The user-facing text, e.g. "Stage 'prod' not found in Dockerfile", after
  // the place when there is one: "Dockerfile:3: unknown instruction: USR".
  std::string display() const;
  // The error placed at `line` of `file`. A reader error keeps its own line
  // and takes the file name; an error already placed, an interruption and
  // line 0 stay as they are.
  BuildError at(std::string_view file, std::size_t line) &&;
  // The file and line shown before the text. A reader error's line is in
  // "Dockerfile" until at() names its file.
  std::optional<SourcePlace> place() const;
  // The same error with another value, at the same place.
  template <typename T>
    requires detail::is_member_of<std::remove_cvref_t<T>, Value>::value
  BuildError with_value(T value) const {
    BuildError changed(std::move(value));
    changed.place_ = place_;
    return changed;
  }
  // Member name and fields, e.g. StageNotFound { name: "prod" }.
  std::string debug() const;
  // ContextRead and IoError expose their OS error as the cause.
  std::optional<OsError> cause() const;

 private:
  // The text without the place.
  std::string body() const;

  Value value_;
  std::optional<SourcePlace> place_;
};

template <typename T>
using Result = std::expected<T, BuildError>;

// Shorthand for `return std::unexpected(BuildError(...))`.
inline std::unexpected<BuildError> fail(BuildError error) {
  return std::unexpected(std::move(error));
}

}  // namespace orvane_builder

// Propagates the error of an expected value, otherwise yields nothing.
#define ORVANE_TRY_VOID(expr)                           \
  do {                                                  \
    auto orvane_try_result_ = (expr);                   \
    if (!orvane_try_result_) {                          \
      return std::unexpected(                           \
          std::move(orvane_try_result_).error());       \
    }                                                   \
  } while (false)

// Declares `var` from the value of the std::expected `expr`, or returns its
// error from the enclosing function.
#define ORVANE_TRY_CONCAT_INNER_(a, b) a##b
#define ORVANE_TRY_CONCAT_(a, b) ORVANE_TRY_CONCAT_INNER_(a, b)
#define ORVANE_TRY_ASSIGN(var, expr) \
  ORVANE_TRY_ASSIGN_IMPL_(var, expr, \
                          ORVANE_TRY_CONCAT_(orvane_try_value_, __LINE__))
#define ORVANE_TRY_ASSIGN_IMPL_(var, expr, tmp)   \
  auto tmp = (expr);                              \
  if (!tmp) {                                     \
    return std::unexpected(std::move(tmp).error()); \
  }                                               \
  var = std::move(tmp).value()
