/*
 * Tests parse_command_line, which returns a ParseOutcome. That is either a Cli holding one
 * subcommand's arguments, or a ParseExit carrying an exit status and the text meant for stdout or
 * stderr. Usage errors give status 2, while help and version give 0. The tests also check the
 * defaults each subcommand fills in, how the display flags collapse into one progress value, and
 * that describe_command_line yields the grammar as data for completions and manual pages.
 */
#include "cli/command_line.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "builder/templates/runtime.hpp"

namespace orvane_build {
namespace {

// Takes the vector by value so tests can pass brace lists straight in.
ParseOutcome parse(std::vector<std::string> args) { return parse_command_line(args); }

TEST(CommandLine, NoArgumentsPrintsHelpAndExits2) {
  const auto out = parse({});
  const auto* exit = std::get_if<ParseExit>(&out);
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->exit_status, 2);
  // A bare invocation shows its usage on stderr, as every usage error does.
  EXPECT_NE(exit->stderr_text.find("build"), std::string::npos);
}

TEST(CommandLine, UsageErrorsExit2) {
  // Cases cover conflicting display flags, unknown values, missing or malformed option values, a
  // platform without its OS part, validate without a path, an unknown command, a negative or
  // unreadable duration, and --no-deps on its own. Pipeline also rejects --progress json, which
  // build accepts.
  const std::vector<std::vector<std::string>> cases = {
      {"build", "--tui", "--no-tui"},
      {"build", "--progress", "json", "--tui"},
      {"build", "--progress", "fancy"},
      {"build", "--bogus"},
      {"build", "-t"},
      {"build", "--jobs", "0"},
      {"build", "--jobs", "many"},
      {"build", "--platform", "amd64"},
      {"validate"},
      {"frobnicate"},
      {"pipeline", "--fail-fast", "--no-fail-fast"},
      {"pipeline", "--no-deps"},
      {"pipeline", "--scheduler", "pbs"},
      {"pipeline", "--tui", "--progress", "plain"},
      {"pipeline", "--progress", "json"},
      {"prune", "--all", "--keep-duration", "1h"},
      {"prune", "--keep-duration", "soon"},
      {"prune", "--keep-duration", "-1h"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back());
    const auto out = parse(args);
    const auto* exit = std::get_if<ParseExit>(&out);
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->exit_status, 2);
    EXPECT_FALSE(exit->stderr_text.empty());
  }
}

TEST(CommandLine, HelpAndVersionGoToStdoutWithStatus0) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"build", "--help"}, {"pipeline", "-h"}, {"-V"}}) {
    const auto out = parse(args);
    const auto* exit = std::get_if<ParseExit>(&out);
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->exit_status, 0);
    EXPECT_FALSE(exit->stdout_text.empty());
  }
  // The version, the revision, then the buildah found or "not found";
  // never a failure.
  const auto version = std::get<ParseExit>(parse({"--version"}));
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_TRUE(version.stdout_text.starts_with(
      std::string("orvane-build ") + kVersion + "\nrevision: "));
  EXPECT_NE(version.stdout_text.find("\nbuildah: "), std::string::npos);
}

// A shell or document outside the allowed set, or a missing one, is a usage error and is not
// passed on.
TEST(CommandLine, CompletionAndSchemaTakeOnlyKnownValues) {
  EXPECT_EQ(std::get<CompletionArgs>(
                std::get<Cli>(parse({"completion", "zsh"})).command)
                .shell,
            "zsh");
  EXPECT_EQ(std::get<SchemaArgs>(
                std::get<Cli>(parse({"schema", "pipeline"})).command)
                .document,
            "pipeline");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"completion"}, {"completion", "tcsh"}, {"schema", "dockerfile"}}) {
    EXPECT_EQ(std::get<ParseExit>(parse(args)).exit_status, 2);
  }
}

// The grammar as data comes from the parser: every subcommand, option and
// value set, so completions and the manual page follow new options.
TEST(CommandLine, DescriptionFollowsTheParser) {
  const CommandInfo grammar = describe_command_line();
  std::vector<std::string> names;
  for (const auto& sub : grammar.subcommands) {
    names.push_back(sub.name);
  }
  for (const auto* expected :
       {"build", "pipeline", "runtimes", "validate", "completion", "schema"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end())
        << expected;
  }
  // Matches a flag by any of its names, or a positional by its value_name, and only among the
  // options of the named subcommand.
  const auto find_option = [&](std::string_view command, std::string_view name)
      -> const OptionInfo* {
    for (const auto& sub : grammar.subcommands) {
      for (const auto& o : sub.options) {
        if (sub.name == command &&
            (std::find(o.names.begin(), o.names.end(), name) != o.names.end() ||
             (o.positional && o.value_name == name))) {
          return &o;
        }
      }
    }
    return nullptr;
  };
  const OptionInfo* format = find_option("build", "--format");
  ASSERT_NE(format, nullptr);
  EXPECT_EQ(format->values, (std::vector<std::string>{"oci", "docker"}));
  EXPECT_EQ(format->value_name, "FORMAT");
  const OptionInfo* shell = find_option("completion", "SHELL");
  ASSERT_NE(shell, nullptr);  // values read from the IsMember check
  EXPECT_EQ(shell->values, (std::vector<std::string>{"bash", "zsh", "fish"}));
  const OptionInfo* file = find_option("build", "-f");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->hint, ValueHint::file);
  const OptionInfo* context = find_option("build", "CONTEXT");
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->hint, ValueHint::directory);
  const OptionInfo* tag = find_option("build", "--tag");
  ASSERT_NE(tag, nullptr);
  EXPECT_TRUE(tag->repeatable);
  const OptionInfo* runtime = find_option("build", "--runtime");
  ASSERT_NE(runtime, nullptr);
  // One value per runtime, so adding a runtime extends the --runtime choices with no change here.
  EXPECT_EQ(runtime->values.size(), orvane_builder::templates::all().size());
  // --help is listed as an option in its own right, so completions offer it too.
  EXPECT_NE(find_option("build", "--help"), nullptr);
}

// Every build option at once. Repeated -t, --tag and --build-arg collect in order; --no-tui is
// recorded only as a progress value.
TEST(CommandLine, BuildOptions) {
  const auto out = parse({"build", "ctx", "-f", "D", "-t", "a", "--tag", "b",
                          "--build-arg", "A=1", "--build-arg", "B=2", "--target",
                          "t", "--runtime", "node", "--no-cache", "--push",
                          "--format", "docker", "--no-tui", "--jobs", "3",
                          "--platform", "linux/arm64"});
  const auto& b = std::get<BuildArgs>(std::get<Cli>(out).command);
  EXPECT_EQ(b.context, "ctx");
  EXPECT_EQ(b.file, "D");
  EXPECT_EQ(b.tag, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(b.build_arg, (std::vector<std::string>{"A=1", "B=2"}));
  EXPECT_EQ(b.target, "t");
  EXPECT_EQ(b.runtime, "node");
  EXPECT_TRUE(b.no_cache);
  EXPECT_TRUE(b.push);
  EXPECT_EQ(b.format, "docker");
  EXPECT_EQ(b.progress, "plain");  // --no-tui
  EXPECT_FALSE(b.quiet);
  EXPECT_EQ(b.jobs, 3u);
  EXPECT_EQ(b.platform, "linux/arm64");

  // A bare build takes the current directory as its context, the OCI format and automatic
  // progress.
  const auto defaults = std::get<BuildArgs>(std::get<Cli>(parse({"build"})).command);
  EXPECT_EQ(defaults.context, ".");
  EXPECT_EQ(defaults.format, "oci");
  EXPECT_EQ(defaults.progress, "auto");
  EXPECT_EQ(defaults.jobs, std::nullopt);  // the number of cores
}

TEST(CommandLine, ProgressQuietAndIidfile) {
  // Prefixes "build" to the given options and returns the parsed BuildArgs.
  const auto with = [](const std::vector<std::string>& options) {
    std::vector<std::string> args{"build"};
    args.reserve(1 + options.size());
    for (const auto& option : options) {
      args.push_back(option);
    }
    return std::get<BuildArgs>(std::get<Cli>(parse(args)).command);
  };
  // --tui maps to the progress value "tty", --no-tui to "plain".
  EXPECT_EQ(with({"--tui"}).progress, "tty");
  EXPECT_EQ(with({"--progress", "json"}).progress, "json");
  const auto quiet = with({"-q", "--iidfile", "id.txt"});
  EXPECT_TRUE(quiet.quiet);
  EXPECT_EQ(quiet.iidfile, "id.txt");
}

// Unknown words are collected and reported together in the order given, rather than stopping at
// the first.
TEST(CommandLine, UnknownWordsAreNamedInTheOrderGiven) {
  const auto unknown = std::get<ParseExit>(parse({"frobnicate", "x"}));
  EXPECT_EQ(unknown.exit_status, 2);
  EXPECT_TRUE(unknown.stderr_text.starts_with("Unknown command: frobnicate"))
      << unknown.stderr_text;
  const auto flags = std::get<ParseExit>(parse({"build", "--bogus", "--other"}));
  EXPECT_EQ(flags.exit_status, 2);
  EXPECT_TRUE(flags.stderr_text.starts_with(
      "The following arguments were not expected: --bogus --other\n"))
      << flags.stderr_text;
}

// help followed by a subcommand name prints that subcommand's help; an unknown name is a usage
// error.
TEST(CommandLine, HelpCommand) {
  const auto all = std::get<ParseExit>(parse({"help"}));
  EXPECT_EQ(all.exit_status, 0);
  EXPECT_NE(all.stdout_text.find("pipeline"), std::string::npos);
  const auto build = std::get<ParseExit>(parse({"help", "build"}));
  EXPECT_EQ(build.exit_status, 0);
  EXPECT_NE(build.stdout_text.find("--progress"), std::string::npos);
  EXPECT_EQ(std::get<ParseExit>(parse({"help", "nope"})).exit_status, 2);
}

// The exclusions between options are kept out of the help text, while the options themselves still
// appear.
TEST(CommandLine, HelpHasNoExcludesNoise) {
  const auto help = std::get<ParseExit>(parse({"build", "--help"}));
  EXPECT_EQ(help.stdout_text.find("Excludes"), std::string::npos);
  EXPECT_NE(help.stdout_text.find("--progress"), std::string::npos);
}

// fail_fast is on unless --no-fail-fast is given, and passing --fail-fast explicitly changes
// nothing.
TEST(CommandLine, PipelineFailFastDefaultsToTrue) {
  EXPECT_TRUE(std::get<PipelineArgs>(std::get<Cli>(parse({"pipeline"})).command).fail_fast);
  EXPECT_TRUE(std::get<PipelineArgs>(
                  std::get<Cli>(parse({"pipeline", "--fail-fast"})).command)
                  .fail_fast);
  // --only is kept as raw text, spaces included, and --set stays a list of raw KEY=VALUE strings;
  // the pipeline command splits and checks them.
  const auto p = std::get<PipelineArgs>(std::get<Cli>(parse(
      {"pipeline", "--no-fail-fast", "--set", "A=1", "--only", "a, b",
       "--no-deps", "--scheduler", "slurm", "--registry", "r:5000/ci"}))
                                           .command);
  EXPECT_FALSE(p.fail_fast);
  EXPECT_TRUE(p.no_deps);
  EXPECT_EQ(p.scheduler, "slurm");
  EXPECT_EQ(p.registry, "r:5000/ci");
  EXPECT_EQ(p.only, "a, b");
  EXPECT_EQ(p.set, (std::vector<std::string>{"A=1"}));
}

// pipeline takes the same display flags as build and maps them to the same progress values.
TEST(CommandLine, PipelineDisplayIsChosenLikeBuilds) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"pipeline"}, "auto"},
      {{"pipeline", "--tui"}, "tty"},
      {{"pipeline", "--no-tui"}, "plain"},
      {{"pipeline", "--progress", "plain"}, "plain"},
  };
  for (const auto& [args, progress] : cases) {
    SCOPED_TRACE(args.back());
    EXPECT_EQ(std::get<PipelineArgs>(std::get<Cli>(parse(args)).command).progress,
              progress);
  }
}

// --keep-duration accepts combined units, so 1h30m parses to 90 minutes; without it, 24 hours are
// kept.
TEST(CommandLine, PruneKeepsADayUnlessToldOtherwise) {
  const auto plain = std::get<PruneArgs>(std::get<Cli>(parse({"prune"})).command);
  EXPECT_FALSE(plain.all);
  EXPECT_EQ(plain.keep_duration, std::chrono::hours(24));
  EXPECT_EQ(std::get<PruneArgs>(
                std::get<Cli>(parse({"prune", "--keep-duration", "1h30m"}))
                    .command)
                .keep_duration,
            std::chrono::minutes(90));
  EXPECT_TRUE(
      std::get<PruneArgs>(std::get<Cli>(parse({"prune", "--all"})).command).all);
}

TEST(CommandLine, RuntimesAndValidate) {
  // runtimes --json sets a flag, and validate takes the Dockerfile path as its positional
  // argument.
  EXPECT_TRUE(std::get<RuntimesArgs>(std::get<Cli>(parse({"runtimes", "--json"})).command).json);
  const auto v = std::get<ValidateArgs>(std::get<Cli>(parse({"validate", "x/Dockerfile"})).command);
  EXPECT_EQ(v.path, "x/Dockerfile");
}

}  // namespace
}  // namespace orvane_build
