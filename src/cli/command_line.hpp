#pragma once

// The command-line grammar: subcommands, options, help, version and usage
// errors. Parsing is pure apart from the texts it returns for printing.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace orvane_build {

inline constexpr const char* kProgramName = "orvane-build";
// The project's version, from CMakeLists.txt.
inline constexpr const char* kVersion = ORVANE_VERSION;

struct BuildArgs {
  std::string context = ".";
  std::optional<std::string> file;
  std::vector<std::string> tag;
  std::vector<std::string> build_arg;
  std::optional<std::string> build_arg_file;  // KEY=VALUE lines
  std::vector<std::string> cache_from;  // registry repositories, in order
  std::optional<std::string> cache_to;
  std::optional<std::string> target;
  std::optional<std::string> runtime;
  bool no_cache = false;
  bool push = false;
  // Stages built at once; nullopt: as many as the machine has cores.
  std::optional<std::size_t> jobs;
  std::optional<std::string> platform;  // os/arch[/variant]
  std::string format = "oci";
  // auto, tty, plain or json; --tui and --no-tui set tty and plain.
  std::string progress = "auto";
  bool quiet = false;
  std::optional<std::string> iidfile;
  std::vector<std::string> secret{};  // id=ID[,src=PATH|,env=VAR]
  std::vector<std::string> ssh{};     // default|ID[=SOCKET]
  std::vector<std::string> label{};       // KEY=VALUE
  std::vector<std::string> annotation{};  // KEY=VALUE
  std::optional<std::int64_t> timestamp{};
  std::optional<std::string> network{};  // none|host|private
  std::optional<std::string> output{};   // see parse_output_option
  std::optional<std::string> authfile{};
  std::optional<std::string> creds{};  // USER[:PASSWORD]
  std::optional<bool> tls_verify{};
  std::optional<std::string> cert_dir{};
  std::string pull = "missing";  // missing|always|never|newer
  std::vector<std::string> build_context{};  // NAME=PATH or docker-image://REF
};

struct PipelineArgs {
  std::optional<std::string> file;
  std::vector<std::string> set;
  bool push = false;
  bool fail_fast = true;
  // auto, tty or plain; --tui and --no-tui set tty and plain.
  std::string progress = "auto";
  std::optional<std::string> only;
  bool no_deps = false;  // --only without what the named images depend on
  std::optional<std::string> scheduler;  // local or slurm
  std::optional<std::string> registry;   // overrides the manifest's
  std::vector<std::string> cache_from;   // handed to every build
  std::optional<std::string> cache_to;
};

struct RuntimesArgs {
  bool json = false;
  std::optional<std::string> show;  // print this template's Dockerfile
};

struct ValidateArgs {
  std::string path;
  bool json = false;
};

struct CompletionArgs {
  std::string shell;  // bash, zsh or fish
};

struct SchemaArgs {
  std::string document;  // kimagefile or pipeline
};

struct PruneArgs {
  bool all = false;
  // Cache entries made longer ago than this go (without --all).
  std::chrono::seconds keep_duration = std::chrono::hours(24);
};

struct Cli {
  std::variant<BuildArgs, PipelineArgs, RuntimesArgs, ValidateArgs,
               CompletionArgs, SchemaArgs, PruneArgs>
      command;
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

// The grammar as data, read from the parser itself: the shell completions
// and the manual page are made from it, so a new option shows up in both.
enum class ValueHint { none, file, directory };

struct OptionInfo {
  std::vector<std::string> names;  // "-f", "--file"; empty for a positional
  std::string value_name;          // "FILE"; empty for a flag
  std::string help;
  bool positional = false;
  bool required = false;
  bool repeatable = false;
  std::vector<std::string> values;  // the values worth offering, if known
  ValueHint hint = ValueHint::none;
};

struct CommandInfo {
  std::string name;
  std::string about;
  std::vector<OptionInfo> options;  // flags and options, then positionals
  std::vector<CommandInfo> subcommands;
};

CommandInfo describe_command_line();

}  // namespace orvane_build
