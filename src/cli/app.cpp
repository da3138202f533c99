#include "cli/app.hpp"

#include <unistd.h>

#include <csignal>
#include <iostream>

#include "builder/log.hpp"
#include "cli/command_line.hpp"
#include "cli/commands.hpp"
#include "tui/color_support.hpp"

namespace orvane_build {
namespace {

namespace log = orvane_builder::log;

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// Log lines go to standard error. `quiet` (build -q) keeps only warnings
// and errors unless SPDLOG_LEVEL asks for more.
void install_logging(bool quiet) {
  auto filter = orvane_tui::env_utf8("SPDLOG_LEVEL");
  if (quiet && !filter) {
    filter = "warn";
  }
  log::install(std::move(filter), orvane_tui::supports_color(STDERR_FILENO));
}

}  // namespace

int run(int argc, char** argv) {
  // A closed stdout or stderr pipe must not kill a build; writes just fail.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    args.emplace_back(argv[i]);
  }
  const ParseOutcome parsed = parse_command_line(args);
  if (const auto* exit = std::get_if<ParseExit>(&parsed)) {
    std::cout << exit->stdout_text << std::flush;
    std::cerr << exit->stderr_text << std::flush;
    return exit->exit_status;
  }

  Io io{std::cout, std::cerr};
  const Cli& cli = std::get<Cli>(parsed);
  const auto* build = std::get_if<BuildArgs>(&cli.command);
  install_logging(build != nullptr && build->quiet);
  const CommandResult result = std::visit(
      Overloaded{
          [&](const BuildArgs& a) { return run_build(a, io); },
          [&](const PipelineArgs& a) { return run_pipeline(a, io); },
          [&](const RuntimesArgs& a) { return run_runtimes(a, io); },
          [&](const ValidateArgs& a) { return run_validate(a, io); },
          [&](const CompletionArgs& a) { return run_completion(a, io); },
          [&](const SchemaArgs& a) { return run_schema(a, io); },
          [&](const PruneArgs& a) { return run_prune(a, io); },
      },
      cli.command);
  std::cout.flush();
  std::cerr.flush();
  if (result) {
    return 0;
  }
  // A failed step's standard error ends with a line break; the log line
  // adds its own.
  std::string message = result.error().render();
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.pop_back();
  }
  if (result.error().exit_status() == 2) {
    // A usage error reads like the parser's own: no log line.
    std::cerr << message << "\nRun with --help for more information.\n"
              << std::flush;
    return 2;
  }
  log::error(log::kCli, message);
  return result.error().exit_status();
}

}  // namespace orvane_build
