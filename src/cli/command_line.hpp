#pragma once

// The command-line grammar: subcommands, options, help, version and usage
// errors. Parsing is pure apart from the texts it returns for printing.

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace orvane_build {

inline constexpr const char* kProgramName = "orvane-build";
inline constexpr const char* kVersion = "0.1.0";

struct BuildArgs {
  std::string context = ".";
  std::optional<std::string> file;
  std::vector<std::string> tag;
  std::vector<std::string> build_arg;
  std::optional<std::string> build_arg_file;  // KEY=VALUE lines
  std::optional<std::string> target;
  std::optional<std::string> runtime;
  bool no_cache = false;
  bool push = false;
  std::string format = "oci";
  bool tui = false;
  bool no_tui = false;
};

struct PipelineArgs {
  std::optional<std::string> file;
  std::vector<std::string> set;
  bool push = false;
  bool fail_fast = true;
  bool no_tui = false;
  std::optional<std::string> only;
  bool no_deps = false;  // --only without what the named images depend on
  std::optional<std::string> scheduler;  // local or slurm
  std::optional<std::string> registry;   // overrides the manifest's
};

struct RuntimesArgs {
  bool json = false;
};

struct ValidateArgs {
  std::string path;
  bool json = false;
};

struct Cli {
  std::variant<BuildArgs, PipelineArgs, RuntimesArgs, ValidateArgs> command;
};

// What parsing decided when it did not produce a Cli: text for stdout (help,
// version) or stderr (usage errors), and the exit status.
struct ParseExit {
  std::string stdout_text;
  std::string stderr_text;
  int exit_status = 0;
};

using ParseOutcome = std::variant<Cli, ParseExit>;

// `args` excludes the program name.
ParseOutcome parse_command_line(const std::vector<std::string>& args);

}  // namespace orvane_build
