/*
 * Defines the program's whole command-line grammar with CLI11 and turns an argument list into
 * either a Cli holding one subcommand's arguments or a ParseExit with text to print and an exit
 * status. Grammar's constructor registers every subcommand and option, and each option writes into
 * a field of that same Grammar object. parse_command_line answers unknown commands and `help`
 * itself, hands the remaining arguments to CLI11, and turns CLI11's exceptions into ParseExit
 * values. After a successful parse it checks conflicts between options and the UTF-8 of text
 * values for the one subcommand given, then returns a copy of that subcommand's arguments.
 * describe_command_line walks a fresh Grammar of the same kind to produce the CommandInfo tree
 * used for completions and the manual page.
 */
#include "cli/command_line.hpp"

// GCC 12 at -O2 sees a null string in CLI11's inlined split() (vector
// growth); a false positive in the library's code, not in this file's.
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <CLI/CLI.hpp>
#include <map>
#include <optional>
#include <sstream>

#include "builder/image_build/platform.hpp"
#include "builder/duration.hpp"
#include "builder/image_build/input_options.hpp"
#include "builder/templates/runtime.hpp"
#include "builder/text.hpp"
#include "cli/version.hpp"

namespace orvane_build {
namespace {

// The application description, shown at the top of the top-level help.
constexpr const char* kAbout =
    "Lightweight container image builder - KImagefile, Dockerfile, and runtime "
    "templates";

namespace image_build = orvane_builder::image_build;

// A usage error for a value that `parse` refuses, with its message.
template <typename Parse>
CLI::Validator grammar_check(Parse parse) {
  // An empty string from the validator means the value is accepted, so only parse's error text
  // reaches the user. The empty description leaves the option's type name as it is, and
  // member_values reads that type name.
  return CLI::Validator(
      [parse](const std::string& value) -> std::string {
        const auto parsed = parse(value);
        return parsed ? std::string() : parsed.error();
      },
      "");
}

// Only the first '=' matters, and it must not be the first character: "=x" and "x" are refused,
// while "k=" (an empty value) and "a=b=c" are accepted.
CLI::Validator key_value_check(std::string option) {
  return CLI::Validator(
      [option](const std::string& value) -> std::string {
        const auto eq = value.find('=');
        if (eq == std::string::npos || eq == 0) {
          return option + " expects KEY=VALUE, got '" + value + "'";
        }
        return {};
      },
      "");
}

// Holds the parser together with every variable its options write into. The parsed results can
// only be read from the same Grammar that ran the parse.
struct Grammar {
  CLI::App app{kAbout, kProgramName};
  // Subcommands owned by `app`. The constructor sets them, and parse_command_line checks them with
  // parsed() to learn which command was given.
  CLI::App* build = nullptr;
  CLI::App* pipeline = nullptr;
  CLI::App* runtimes = nullptr;
  CLI::App* validate = nullptr;
  CLI::App* completion = nullptr;
  CLI::App* schema = nullptr;
  CLI::App* prune = nullptr;

  // Values the completions offer for an option that accepts other text too.
  // Options checked with CLI::IsMember need no entry: their set is read
  // from the check itself.
  std::map<const CLI::Option*, std::vector<std::string>> offered;

  BuildArgs build_args;
  PipelineArgs pipeline_args;
  RuntimesArgs runtimes_args;
  ValidateArgs validate_args;
  CompletionArgs completion_args;
  SchemaArgs schema_args;
  PruneArgs prune_args;
  // The raw --keep-duration text. It is converted only after parsing, so that its own errors are
  // reported; when it is absent, PruneArgs keeps its 24h default.
  std::optional<std::string> keep_duration;
  bool fail_fast_flag = false;  // accepted; fail-fast is already the default
  // parse_command_line sets PipelineArgs::fail_fast to the negation of this flag, after refusing
  // the case where both flags were given.
  bool no_fail_fast = false;
  bool tui = false;  // build's --tui, --no-tui
  bool no_tui = false;
  // The pipeline subcommand's own --tui and --no-tui, kept apart from build's pair.
  bool pipeline_tui = false;
  bool pipeline_no_tui = false;

  Grammar() {
    // Replaces CLI11's default version flag with -V and --version, which print version_text().
    app.set_version_flag("-V,--version", [] {
      std::string text = version_text();
      if (!text.empty() && text.back() == '\n') {
        text.pop_back();  // the parser adds its own line break
      }
      return text;
    });
    // Exactly one subcommand per invocation; giving none, or giving two, is a parse error.
    app.require_subcommand(1);
    // Leftover arguments are collected for remaining() instead of throwing, so that
    // parse_command_line can name them in the order they were given.
    app.allow_extras();

    build = app.add_subcommand(
        "build", "Build an image from Dockerfile, KImagefile, or runtime template");
    // capture_default_str makes the help show the "." default.
    build->add_option("context", build_args.context, "Build context directory")
        ->option_text("CONTEXT")
        ->capture_default_str();
    build->add_option("-f,--file", build_args.file,
                      "Path to Dockerfile or KImagefile, - for standard input "
                      "(auto-detect if omitted)")
        ->option_text("FILE");
    // Each -t takes a single value, so a second tag needs a second -t, and the word after a tag is
    // never taken as another tag.
    build->add_option("-t,--tag", build_args.tag, "Image tag (repeatable)")
        ->option_text("TAG")
        ->allow_extra_args(false);
    build->add_option("--build-arg", build_args.build_arg,
                      "Build argument KEY=VALUE, or KEY to take its value from "
                      "the environment (repeatable)")
        ->option_text("BUILD_ARG")
        ->allow_extra_args(false);
    build->add_option("--build-arg-file", build_args.build_arg_file,
                      "File of build arguments, one KEY=VALUE a line (# "
                      "comments); --build-arg overrides them")
        ->option_text("FILE");
    build
        ->add_option("--cache-from", build_args.cache_from,
                     "Registry repository (REGISTRY/REPO) to look steps "
                     "missing from the local cache up in (repeatable)")
        ->option_text("REPO")
        ->allow_extra_args(false);
    build
        ->add_option("--cache-to", build_args.cache_to,
                     "Registry repository (REGISTRY/REPO) to push the "
                     "build's cache entries to")
        ->option_text("REPO");
    build->add_option("--target", build_args.target,
                      "Target stage for multi-stage builds")
        ->option_text("TARGET");
    // The runtime template names are offered to completions through `offered`, but any text is
    // accepted; an unknown name is not caught at this point.
    auto* runtime = build->add_option("--runtime", build_args.runtime,
                                      "Use a runtime template instead of a file")
                        ->option_text("RUNTIME");
    for (const auto r : orvane_builder::templates::all()) {
      offered[runtime].emplace_back(orvane_builder::templates::info(r).name);
    }
    build->add_flag("--no-cache", build_args.no_cache, "Disable layer caching");
    // Values outside 1 to 1024 are refused while parsing, so 0 can never reach the build as a job
    // count.
    build->add_option("--jobs", build_args.jobs,
                      "Build up to N independent stages at once; 1 builds "
                      "them one after another (default: the number of cores)")
        ->option_text("N")
        ->check(CLI::Range(std::size_t{1}, std::size_t{1024}));
    // parse_platform only validates the value here; build_args.platform keeps the original text.
    build->add_option("--platform", build_args.platform,
                      "Build for OS/ARCH[/VARIANT]; another platform than "
                      "the host's needs local base images of it (default: "
                      "the host's)")
        ->option_text("OS/ARCH[/VARIANT]")
        ->check(grammar_check([](const std::string& value)
                                  -> std::expected<void, std::string> {
          if (image_build::parse_platform(value)) {
            return {};
          }
          return std::unexpected("--platform expects OS/ARCH[/VARIANT], got '" +
                                 value + "'");
        }));
    build->add_flag("--push", build_args.push, "Push after build");
    build->add_option("--format", build_args.format,
                      "Output format: oci or docker (default: oci)")
        ->option_text("FORMAT")
        ->check(CLI::IsMember({"oci", "docker"}));
    build
        ->add_option("--progress", build_args.progress,
                     "Progress display: auto (full-screen on a terminal), tty, "
                     "plain, or json (one event per line on stdout)")
        ->option_text("MODE")
        ->check(CLI::IsMember({"auto", "tty", "plain", "json"}));
    // These are stored apart from --progress and merged into it by choose_display after parsing.
    build->add_flag("--tui", tui, "Full-screen progress display (--progress tty)");
    build->add_flag("--no-tui", no_tui, "Plain progress lines (--progress plain)");
    build->add_flag("-q,--quiet", build_args.quiet,
                    "Print only the image ID on stdout");
    build->add_option("--iidfile", build_args.iidfile,
                      "Write the image ID to FILE")
        ->option_text("FILE");
    build->add_option("--secret", build_args.secret,
                      "Secret for RUN --mount=type=secret: id=ID,src=PATH or "
                      "id=ID,env=VAR (a bare id=ID reads $ID); never stored "
                      "in the image (repeatable)")
        ->option_text("SECRET")
        ->allow_extra_args(false)
        ->check(grammar_check(image_build::parse_secret_option));
    build->add_option("--ssh", build_args.ssh,
                      "SSH agent for RUN --mount=type=ssh: default or "
                      "ID=SOCKET (default: $SSH_AUTH_SOCK) (repeatable)")
        ->option_text("SSH")
        ->allow_extra_args(false)
        ->check(grammar_check(image_build::parse_ssh_option));
    build->add_option("--label", build_args.label,
                      "Label KEY=VALUE for the image, after the Dockerfile's "
                      "own (repeatable)")
        ->option_text("LABEL")
        ->allow_extra_args(false)
        ->check(key_value_check("--label"));
    build->add_option("--annotation", build_args.annotation,
                      "Annotation KEY=VALUE for the image (repeatable)")
        ->option_text("ANNOTATION")
        ->allow_extra_args(false)
        ->check(key_value_check("--annotation"));
    build->add_option("--timestamp", build_args.timestamp,
                      "Date every commit and file of the image at EPOCH "
                      "seconds, for reproducible images (default: "
                      "$SOURCE_DATE_EPOCH when set)")
        ->option_text("EPOCH")
        ->check(CLI::NonNegativeNumber);
    build->add_option("--network", build_args.network,
                      "Network of RUN steps that choose none: none, host or "
                      "private")
        ->option_text("NETWORK")
        ->check(CLI::IsMember({"none", "host", "private"}));
    build->add_option("-o,--output", build_args.output,
                      "Also write the image's files: type=local,dest=DIR "
                      "(or just DIR; a non-empty DIR needs overwrite=true) or "
                      "type=tar,dest=FILE (- for standard output)")
        ->option_text("OUTPUT")
        ->check(grammar_check(image_build::parse_output_option));
    // A value is required here; parse_command_line rewrites a bare --pull to --pull=always before
    // parsing.
    build->add_option("--pull", build_args.pull,
                      "When to pull FROM and COPY --from images: missing "
                      "(local first), always, never or newer; a bare --pull "
                      "is always")
        ->option_text("POLICY")
        ->capture_default_str()
        ->check(CLI::IsMember({"missing", "always", "never", "newer"}));
    build->add_option("--build-context", build_args.build_context,
                      "Named context NAME=PATH or NAME=docker-image://REF for "
                      "FROM NAME, COPY --from=NAME and RUN --mount=from=NAME "
                      "(repeatable)")
        ->option_text("CONTEXT")
        ->allow_extra_args(false)
        ->check(grammar_check(image_build::parse_build_context_option));
    build->add_option("--authfile", build_args.authfile,
                      "Registry auth file for pulls and pushes")
        ->option_text("PATH");
    build->add_option("--creds", build_args.creds,
                      "Registry credentials USER[:PASSWORD] for pulls and "
                      "pushes (asked for on the terminal when left out); "
                      "never shown, never on a buildah command line")
        ->option_text("CREDS");
    build->add_option("--tls-verify", build_args.tls_verify,
                      "Verify registries' TLS certificates (default: true; "
                      "--tls-verify=false for a plain-HTTP or self-signed one)")
        ->option_text("BOOL");
    build->add_option("--cert-dir", build_args.cert_dir,
                      "Directory of registry certificates")
        ->option_text("DIR");

    pipeline = app.add_subcommand(
        "pipeline", "Build multiple images from a pipeline manifest");
    pipeline
        ->add_option("-f,--file", pipeline_args.file,
                     "Path to pipeline file (defaults to KPipeline.yaml or "
                     "orvane-pipeline.yaml)")
        ->option_text("FILE");
    pipeline
        ->add_option("--set", pipeline_args.set,
                     "Set pipeline variables (KEY=VALUE, repeatable)")
        ->option_text("SET")
        ->allow_extra_args(false);
    pipeline->add_flag("--push", pipeline_args.push,
                       "Push all images after successful builds");
    // Read only to detect a contradiction with --no-fail-fast, since fail-fast is already on when
    // neither flag is given.
    pipeline->add_flag(
        "--fail-fast", fail_fast_flag,
        "Stop on first build failure (default: true)");
    pipeline->add_flag(
        "--no-fail-fast", no_fail_fast,
        "Keep building later waves after a failure and report every failure");
    pipeline
        ->add_option("--progress", pipeline_args.progress,
                     "Progress display: auto (full-screen on a terminal), tty "
                     "or plain")
        ->option_text("MODE")
        ->check(CLI::IsMember({"auto", "tty", "plain"}));
    pipeline->add_flag("--tui", pipeline_tui,
                       "Full-screen progress display (--progress tty)");
    pipeline->add_flag("--no-tui", pipeline_no_tui,
                       "Plain progress lines (--progress plain)");
    // Kept so that --no-deps can be made to depend on it.
    auto* only = pipeline
        ->add_option("--only", pipeline_args.only,
                     "Only build specific images (comma-separated) and the "
                     "images they depend on")
        ->option_text("ONLY");
    // needs(only) makes --no-deps without --only a parse error.
    pipeline
        ->add_flag("--no-deps", pipeline_args.no_deps,
                   "With --only: do not build the dependencies; use their "
                   "existing images")
        ->needs(only);
    pipeline
        ->add_option("--scheduler", pipeline_args.scheduler,
                     "Where images are built: local (threads of this "
                     "process, the default) or slurm (one batch job each); "
                     "overrides the manifest's scheduler")
        ->option_text("SCHEDULER")
        ->check(CLI::IsMember({"local", "slurm"}));
    pipeline
        ->add_option("--registry", pipeline_args.registry,
                     "Registry (HOST[:PORT][/PATH]) through which Slurm jobs "
                     "hand images to their dependents; overrides the "
                     "manifest's registry")
        ->option_text("REGISTRY");
    pipeline
        ->add_option("--cache-from", pipeline_args.cache_from,
                     "Registry repository (REGISTRY/REPO) every build looks "
                     "missing steps up in (repeatable)")
        ->option_text("REPO")
        ->allow_extra_args(false);
    pipeline
        ->add_option("--cache-to", pipeline_args.cache_to,
                     "Registry repository (REGISTRY/REPO) every build pushes "
                     "its cache entries to")
        ->option_text("REPO");

    runtimes = app.add_subcommand("runtimes", "List available runtime templates");
    runtimes->add_flag("--json", runtimes_args.json, "Output as JSON");
    runtimes
        ->add_option("--show", runtimes_args.show,
                     "Print the Dockerfile of the runtime template NAME")
        ->option_text("NAME");

    validate = app.add_subcommand(
        "validate",
        "Parse and validate a Dockerfile, KImagefile or pipeline manifest "
        "without building");
    validate
        ->add_option("path", validate_args.path,
                     "Path to a Dockerfile, KImagefile or pipeline manifest, or "
                     "a build context directory")
        ->option_text("PATH")
        ->required();
    validate->add_flag("--json", validate_args.json,
                       "Print the parsed build as one JSON document");

    completion = app.add_subcommand(
        "completion", "Print the shell completion script for bash, zsh or fish");
    completion->add_option("shell", completion_args.shell, "Shell to complete for")
        ->option_text("SHELL")
        ->required()
        ->check(CLI::IsMember({"bash", "zsh", "fish"}));

    schema = app.add_subcommand(
        "schema", "Print the JSON Schema of a KImagefile or a pipeline manifest");
    schema->add_option("document", schema_args.document, "Document kind")
        ->option_text("DOCUMENT")
        ->required()
        ->check(CLI::IsMember({"kimagefile", "pipeline"}));
    prune = app.add_subcommand(
        "prune", "Remove layer cache entries (by default those over 24h old)");
    auto* all = prune->add_flag("--all", prune_args.all,
                                "Remove every layer cache entry");
    auto* keep = prune->add_option(
                          "--keep-duration", keep_duration,
                          "Keep entries made within this duration (e.g. 24h, "
                          "90m; default 24h)")
                     ->option_text("DURATION");
    // Giving both --all and --keep-duration is a parse error.
    all->excludes(keep);
  }
};

// Options that are text (not paths) must be UTF-8: they become tags, build
// arguments, stage and template names, and reach buildah and messages.
bool all_utf8(const std::vector<std::string>& values) {
  // An empty list counts as valid.
  for (const auto& value : values) {
    if (!orvane_builder::text::is_valid_utf8(value)) {
      return false;
    }
  }
  return true;
}

bool all_utf8(const std::optional<std::string>& value) {
  // An absent value counts as valid.
  return !value || orvane_builder::text::is_valid_utf8(*value);
}

ParseExit invalid_utf8() {
  // Exit status 2 and the same help hint that usage_error adds.
  return ParseExit{"",
                   "Invalid UTF-8 was detected in one or more arguments\n"
                   "Run with --help for more information.\n",
                   2};
}

// The sets of the CLI::IsMember checks on `option`: their descriptions
// ("{a,b}") are part of the option's type name ("TEXT:{a,b}").
std::vector<std::string> member_values(const CLI::Option& option) {
  // Example: for type name "TEXT:{oci,docker}", open is 4 and close is 16, so the set is the 10
  // characters "oci,docker", which split into "oci" and "docker". Several checks give several
  // ":{...}" groups, and all of them are read. An empty "{}" adds nothing.
  std::vector<std::string> values;
  const std::string type = option.get_type_name();
  std::size_t open = type.find(":{");
  while (open != std::string::npos) {
    const std::size_t close = type.find('}', open);
    if (close == std::string::npos) {
      break;
    }
    std::string_view set(type.data() + open + 2, close - open - 2);
    while (!set.empty()) {
      const std::size_t comma = set.find(',');
      values.emplace_back(set.substr(0, comma));
      set = comma == std::string_view::npos ? std::string_view{}
                                            : set.substr(comma + 1);
    }
    open = type.find(":{", close);
  }
  return values;
}

// Paths by the value name the option shows in its help.
ValueHint hint_for(const std::string& value_name) {
  // Only these value names get a hint; names such as "REPO" or "TAG" complete as plain text.
  if (value_name == "FILE" || value_name == "PATH") {
    return ValueHint::file;
  }
  if (value_name == "CONTEXT" || value_name == "DIR" ||
      value_name == "DIRECTORY") {
    return ValueHint::directory;
  }
  return ValueHint::none;
}

// Builds the description recursively: this app's options first, then its positionals, then each
// visible subcommand described the same way.
CommandInfo describe(const CLI::App& app, const Grammar& grammar) {
  CommandInfo info{app.get_name(), app.get_description(), {}, {}};
  std::vector<OptionInfo> positionals;
  for (const CLI::Option* option : app.get_options()) {
    // An option with an empty group does not appear in help, so it is left out of the description
    // too.
    if (option->get_group().empty()) {
      continue;  // hidden
    }
    OptionInfo o;
    for (const auto& s : option->get_snames()) {
      o.names.push_back("-" + s);
    }
    for (const auto& l : option->get_lnames()) {
      o.names.push_back("--" + l);
    }
    o.positional = !option->nonpositional();
    o.help = option->get_description();
    o.required = option->get_required();
    // Only options that take a value get a value name, listed values and a hint.
    if (option->get_expected_max() > 0) {  // flags expect no value
      o.value_name = option->get_option_text();
      if (o.value_name.empty()) {
        // A positional without option text falls back to its own name, and a named option falls
        // back to "VALUE".
        o.value_name = o.positional ? option->get_name() : "VALUE";
      }
      // Options that accept several values, such as the vector-backed repeatable ones, count as
      // repeatable.
      o.repeatable = option->get_expected_max() > 1;
      // An entry in `offered` takes precedence; otherwise the values are read from the IsMember
      // sets, if there are any.
      if (const auto it = grammar.offered.find(option);
          it != grammar.offered.end()) {
        o.values = it->second;
      } else {
        o.values = member_values(*option);
      }
      // Path hints are given only when no list of values is offered.
      o.hint = o.values.empty() ? hint_for(o.value_name) : ValueHint::none;
    }
    (o.positional ? positionals : info.options).push_back(std::move(o));
  }
  for (auto& p : positionals) {
    info.options.push_back(std::move(p));
  }
  // An empty predicate returns every subcommand; those with an empty group are hidden and skipped.
  for (const CLI::App* sub : app.get_subcommands(std::function<bool(const CLI::App*)>{})) {
    if (!sub->get_group().empty()) {
      info.subcommands.push_back(describe(*sub, grammar));
    }
  }
  return info;
}

ParseExit usage_error(const std::string& message) {
  return ParseExit{"", message + "\nRun with --help for more information.\n", 2};
}

// --tui and --no-tui are --progress tty and plain. False when more than one
// of the three was given.
bool choose_display(bool tui, bool no_tui, bool progress_given,
                    std::string& progress) {
  // Example: --tui together with --progress plain counts 2 and is refused. When none of the three
  // is given, `progress` keeps its default, and when only --progress is given it keeps the value
  // parsed into it.
  if (static_cast<int>(tui) + static_cast<int>(no_tui) +
          static_cast<int>(progress_given) > 1) {
    return false;
  }
  if (tui) {
    progress = "tty";
  } else if (no_tui) {
    progress = "plain";
  }
  return true;
}

ParseExit display_conflict() {
  return usage_error(
      "--tui, --no-tui and --progress choose one display; give only one of "
      "them");
}

}  // namespace

CommandInfo describe_command_line() {
  // A fresh grammar has parsed nothing, so only its structure is read.
  const Grammar grammar;
  return describe(grammar.app, grammar);
}

ParseOutcome parse_command_line(const std::vector<std::string>& args) {
  Grammar grammar;
  // Running with no arguments prints the full help on stderr and exits with status 2.
  if (args.empty()) {
    return ParseExit{"", grammar.app.help(), 2};
  }
  // The command names in registration order followed by "help", e.g. "build, pipeline, runtimes,
  // validate, completion, schema, prune, help".
  std::string commands;
  for (const CLI::App* sub : grammar.app.get_subcommands({})) {
    commands += sub->get_name() + ", ";
  }
  commands += "help";
  // A first word that is no option names a command; an unknown one is named
  // back rather than reported as a missing subcommand.
  if (!args.front().starts_with("-") && args.front() != "help") {
    bool known = false;
    for (const CLI::App* sub : grammar.app.get_subcommands({})) {
      known = known || sub->get_name() == args.front();
    }
    if (!known) {
      return usage_error("Unknown command: " + args.front() + " (commands: " +
                         commands + ")");
    }
  }
  // `help [command]`, as git and cargo have it.
  if (args.front() == "help") {
    // "help" prints the top-level help and "help build" prints build's help, both on stdout with
    // status 0. More words, or an unknown command, are a usage error that names the last argument.
    if (args.size() == 1) {
      return ParseExit{grammar.app.help(), "", 0};
    }
    if (args.size() == 2) {
      for (const CLI::App* sub : grammar.app.get_subcommands({})) {
        if (sub->get_name() == args[1]) {
          return ParseExit{sub->help(), "", 0};
        }
      }
    }
    return usage_error("Unknown command for help: " + args.back() +
                       " (commands: " + commands + ")");
  }
  // CLI11 reports through exceptions; they stay inside this function.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  // A bare --pull means always, as in docker build; the value is otherwise
  // required, so that `--pull .` cannot take the context for a policy.
  for (auto& arg : reversed) {
    // Only the exact token "--pull" is rewritten; "--pull=never" passes through unchanged.
    if (arg == "--pull") {
      arg = "--pull=always";
    }
  }
  try {
    grammar.app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    std::ostringstream out;
    std::ostringstream err;
    // app.exit writes help or version text to `out` and errors to `err`, and returns 0 for help
    // and version. Any nonzero code is normalized to 2.
    const int code = grammar.app.exit(e, out, err);
    if (code == 0) {
      return ParseExit{out.str(), err.str(), 0};
    }
    return ParseExit{out.str(), err.str(), 2};
  }
  // Extras are collected rather than refused by the parser, which would
  // list them in reverse: they are named here in the order given.
  const auto extras = grammar.app.remaining(true);
  if (!extras.empty()) {
    std::string listed;
    for (const auto& extra : extras) {
      listed += " " + extra;
    }
    return usage_error(std::string(extras.size() == 1
                                       ? "The following argument was not expected:"
                                       : "The following arguments were not expected:") +
                       listed);
  }
  // Only one subcommand can have been parsed, so the first that reports parsed() decides the
  // result.
  if (grammar.build->parsed()) {
    BuildArgs& b = grammar.build_args;
    if (!choose_display(grammar.tui, grammar.no_tui,
                        grammar.build->count("--progress") > 0, b.progress)) {
      return display_conflict();
    }
    // Only text that becomes names, tags or arguments is checked; path options such as context and
    // file are not.
    if (!all_utf8(b.tag) || !all_utf8(b.build_arg) || !all_utf8(b.target) ||
        !all_utf8(b.cache_from) || !all_utf8(b.cache_to) ||
        !all_utf8(b.runtime) || !all_utf8(b.label) ||
        !all_utf8(b.annotation) ||
        !orvane_builder::text::is_valid_utf8(b.format)) {
      return invalid_utf8();
    }
    return Cli{grammar.build_args};
  }
  if (grammar.pipeline->parsed()) {
    PipelineArgs& p = grammar.pipeline_args;
    if (grammar.fail_fast_flag && grammar.no_fail_fast) {
      return usage_error("--fail-fast and --no-fail-fast contradict each other");
    }
    if (!choose_display(grammar.pipeline_tui, grammar.pipeline_no_tui,
                        grammar.pipeline->count("--progress") > 0,
                        p.progress)) {
      return display_conflict();
    }
    if (!all_utf8(p.set) || !all_utf8(p.only) || !all_utf8(p.registry) ||
        !all_utf8(p.cache_from) || !all_utf8(p.cache_to)) {
      return invalid_utf8();
    }
    // With neither flag given, fail_fast stays true.
    grammar.pipeline_args.fail_fast = !grammar.no_fail_fast;
    return Cli{grammar.pipeline_args};
  }
  if (grammar.runtimes->parsed()) {
    return Cli{grammar.runtimes_args};
  }
  if (grammar.completion->parsed()) {
    return Cli{grammar.completion_args};
  }
  if (grammar.schema->parsed()) {
    return Cli{grammar.schema_args};
  }
  if (grammar.prune->parsed()) {
    if (grammar.keep_duration) {
      const auto keep =
          orvane_builder::parse_duration(
              *grammar.keep_duration, orvane_builder::DurationSyntax::kimagefile);
      // Both a syntax error and a negative duration give status 2 with the same hint that
      // usage_error adds.
      if (!keep || keep->count() < 0) {
        return ParseExit{"",
                         "--keep-duration: " +
                             (keep ? std::string("negative duration")
                                   : keep.error()) +
                             "\nRun with --help for more information.\n",
                         2};
      }
      // duration_cast to seconds truncates toward zero, so "90m" becomes 5400 s.
      grammar.prune_args.keep_duration =
          std::chrono::duration_cast<std::chrono::seconds>(*keep);
    }
    return Cli{grammar.prune_args};
  }
  // Validate is the only subcommand left, and the parser has already required exactly one
  // subcommand.
  return Cli{grammar.validate_args};
}

}  // namespace orvane_build
