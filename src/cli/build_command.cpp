#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <exception>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "builder/buildah/cancellation.hpp"
#include "builder/buildah/executor.hpp"
#include "builder/buildah/install.hpp"
#include "builder/debug_format.hpp"
#include "builder/file_io.hpp"
#include "builder/image_build/image_builder.hpp"
#include "builder/image_build/input_options.hpp"
#include "builder/log.hpp"
#include "builder/progress/display.hpp"
#include "builder/progress/json_events.hpp"
#include "builder/progress/tui_app.hpp"
#include "builder/text.hpp"
#include "builder/templates/runtime.hpp"
#include "cli/build_summary.hpp"
#include "cli/commands.hpp"
#include "cli/interrupts.hpp"
#include "tui/color_support.hpp"

namespace orvane_build {
namespace {

namespace image_build = orvane_builder::image_build;
namespace buildah = orvane_builder::buildah;
namespace log = orvane_builder::log;
namespace progress = orvane_builder::progress;
using orvane_builder::BuildError;
using orvane_builder::Result;

CommandResult usage(std::string message) {
  return fail(Failure(std::move(message)).with_exit_status(2));
}

// A name buildah can tag: lower-case path components separated by "/", the
// first possibly a registry host with a port, then an optional tag and
// digest, as the image reference grammar has them.
bool is_valid_image_name(const std::string& name) {
  static const std::regex kName(
      R"(^(([a-zA-Z0-9]([a-zA-Z0-9-]*[a-zA-Z0-9])?)(\.[a-zA-Z0-9]([a-zA-Z0-9-]*[a-zA-Z0-9])?)*(:[0-9]+)?/)?)"
      R"([a-z0-9]+(([._]|__|-+)[a-z0-9]+)*(/[a-z0-9]+(([._]|__|-+)[a-z0-9]+)*)*)"
      R"((:[A-Za-z0-9_][A-Za-z0-9_.-]{0,127})?(@[a-z0-9]+([+._-][a-z0-9]+)*:[0-9a-fA-F]{32,})?$)");
  return name.size() <= 255 && std::regex_match(name, kName);
}

// `shown`: the display has shown the failed step's output, standard error
// included; the error line then keeps only buildah's last word on it (and
// none of a failed RUN's lines), so that the output is not repeated.
Failure build_failure(const BuildError& error, bool shown) {
  const auto* failed = error.get_if<orvane_builder::BuildahExecution>();
  if (shown && failed != nullptr) {
    std::string_view rest = failed->stderr_text;
    std::string last;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      if (line.find_first_not_of(" \t\r") != std::string_view::npos) {
        last = std::string(line);
      }
      rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
    }
    orvane_builder::BuildahExecution brief = *failed;
    brief.stderr_text = last;
    return Failure::from(error.with_value(std::move(brief)))
        .context("Build failed");
  }
  const auto* run = error.get_if<orvane_builder::RunFailed>();
  if (shown && run != nullptr) {
    orvane_builder::RunFailed brief = *run;
    brief.last_lines.clear();
    return Failure::from(error.with_value(std::move(brief)))
        .context("Build failed");
  }
  return Failure::from(error).context("Build failed");
}

// What a runtime template's user needs when its base cannot be had: the
// images it builds on, and two ways to build on local ones instead.
std::string template_base_hint(orvane_builder::templates::Runtime runtime) {
  namespace templates = orvane_builder::templates;
  const std::string name(templates::info(runtime).name);
  std::vector<std::string> bases;
  std::string_view rest = templates::template_text(runtime);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
    if (!line.starts_with("FROM ")) {
      continue;
    }
    line.remove_prefix(5);
    const std::string base(line.substr(0, line.find(' ')));
    if (std::find(bases.begin(), bases.end(), base) == bases.end()) {
      bases.push_back(base);
    }
  }
  std::string listed;
  for (std::size_t k = 0; k < bases.size(); ++k) {
    listed += (k == 0 ? "" : k + 1 == bases.size() ? " and " : ", ") + bases[k];
  }
  return "the " + name + " template builds on " + listed +
         "; to build on a local image instead, give it that name (buildah "
         "tag IMAGE " + (bases.empty() ? std::string("NAME") : bases.front()) +
         ") or write the template out (orvane-build runtimes --show " + name +
         " > Dockerfile), change its FROM lines and build with -f Dockerfile";
}

// `error` with `hint` after its text when it is the failure to get a base
// image: buildah from could not pull it, or the pull policy forbade it.
BuildError with_base_hint(const BuildError& error, const std::string& hint) {
  if (const auto* failed = error.get_if<orvane_builder::BuildahExecution>();
      failed != nullptr && failed->command.starts_with("buildah from ")) {
    orvane_builder::BuildahExecution hinted = *failed;
    hinted.stderr_text =
        std::string(orvane_builder::text::trim_ascii(hinted.stderr_text)) +
        "; " + hint;
    return error.with_value(std::move(hinted));
  }
  if (const auto* invalid = error.get_if<orvane_builder::InvalidInstruction>();
      invalid != nullptr && invalid->instruction == "FROM") {
    orvane_builder::InvalidInstruction hinted = *invalid;
    hinted.reason += "; " + hint;
    return error.with_value(std::move(hinted));
  }
  return error;
}

// An executor for the buildah found at `path`, its commands hooked to
// `cancellation`. Discovery has just run: running `buildah --version` again
// would only cost time.
image_build::RunnerFactory cancellable_executor(
    std::filesystem::path path,
    std::shared_ptr<buildah::Cancellation> cancellation) {
  return [path = std::move(path),
          cancellation]() -> Result<std::shared_ptr<buildah::CommandRunner>> {
    auto executor = std::make_shared<buildah::BuildahExecutor>(path);
    executor->set_cancellation(cancellation);
    return executor;
  };
}

// All of standard input, which must be UTF-8 text.
std::expected<std::string, orvane_builder::OsError> read_standard_input() {
  std::string text;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(orvane_builder::OsError::from_errno(errno));
    }
    if (n == 0) {
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (!orvane_builder::text::is_valid_utf8(text)) {
    return std::unexpected(orvane_builder::OsError{
        EILSEQ, "stream did not contain valid UTF-8"});
  }
  return text;
}

// Where the result goes: the summary, the ID alone under -q, or the result
// event of --progress json; all on standard output, and --iidfile.
struct Reporting {
  std::string context;  // names the build in an internal error
  bool quiet = false;
  bool json = false;
  std::optional<std::string> iidfile;
  bool output_shown = true;  // steps' output reached the user as it came
  std::string base_hint{};   // added to a failure to get a base image
};

CommandResult finish(const Result<image_build::BuildResult>& result,
                     const Reporting& reporting, Io io) {
  if (!result) {
    return fail(build_failure(
        reporting.base_hint.empty()
            ? result.error()
            : with_base_hint(result.error(), reporting.base_hint),
        reporting.output_shown));
  }
  if (reporting.iidfile) {
    const auto written =
        orvane_builder::write_file_atomically(*reporting.iidfile, result->image_id);
    if (!written) {
      return fail(Failure::from_os(
          "Cannot write the image ID to " + *reporting.iidfile, written.error()));
    }
  }
  if (reporting.json) {
    io.out << progress::json_result(result->image_id, result->tags,
                                     result->layer_count,
                                     result->build_time_ms)
           << '\n';
  } else if (reporting.quiet) {
    io.out << result->image_id << '\n';
  } else {
    io.out << build_summary(*result);
  }
  io.out.flush();
  return {};
}

// -q: no display at all; the events are dropped as they come.
CommandResult run_quiet(image_build::ImageBuilder builder,
                        image_build::EventReceiver rx,
                        const Reporting& reporting, Io io) {
  std::jthread draining([rx = std::move(rx)]() mutable {
    while (rx.recv()) {
    }
  });
  const auto result = std::move(builder).build();
  draining.join();
  return finish(result, reporting, io);
}

CommandResult run_json(image_build::ImageBuilder builder,
                       image_build::EventReceiver rx, const Reporting& reporting,
                       Io io) {
  std::jthread printing = progress::start_json_printer(std::move(rx), io.out);
  const auto result = std::move(builder).build();
  printing.join();
  auto finished = finish(result, reporting, io);
  if (!finished) {
    io.out << progress::json_failure(finished.error().render(),
                                     finished.error().exit_status())
           << '\n'
           << std::flush;
  }
  return finished;
}

CommandResult run_plain(image_build::ImageBuilder builder, image_build::EventReceiver rx,
                        const Reporting& reporting, Io io) {
  const progress::PlainOutput printer{true,
                                      orvane_tui::supports_color(STDERR_FILENO)};
  std::jthread printing = progress::start_plain_printer(std::move(rx), printer);
  const auto result = std::move(builder).build();
  // The builder and its sender are gone: the printer drains what is left
  // and ends.
  printing.join();
  return finish(result, reporting, io);
}

CommandResult run_full_screen(image_build::ImageBuilder builder,
                              image_build::EventReceiver rx,
                              const Reporting& reporting, Io io) {
  std::optional<Result<image_build::BuildResult>> result;
  std::optional<std::string> crash;
  std::jthread worker([&builder, &result, &crash] {
    try {
      result.emplace(std::move(builder).build());
    } catch (const std::exception& e) {
      crash = e.what();
    } catch (...) {
      crash = "unknown exception";
    }
  });
  auto shown = progress::run_full_screen_display(std::move(rx));
  if (!shown) {
    log::warn(log::kCli, "TUI error: " + shown.error().display());
  }
  // q leaves the display while the build goes on: plain lines from there.
  std::jthread printing;
  if (shown && shown->rest) {
    printing = progress::start_plain_printer(
        std::move(*shown->rest),
        progress::PlainOutput{true, orvane_tui::supports_color(STDERR_FILENO)});
  }
  worker.join();
  if (printing.joinable()) {
    printing.join();
  }
  if (crash) {
    return fail(Failure(*crash).context("Internal error in build of " +
                                        reporting.context));
  }
  return finish(*result, reporting, io);
}

// SOURCE_DATE_EPOCH as reproducible builds define it: decimal seconds.
std::optional<std::int64_t> source_date_epoch() {
  const char* value = std::getenv("SOURCE_DATE_EPOCH");
  if (value == nullptr || *value == '\0' ||
      std::string_view(value).size() > 18) {
    return std::nullopt;
  }
  std::int64_t seconds = 0;
  for (const char* c = value; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') {
      return std::nullopt;
    }
    seconds = seconds * 10 + (*c - '0');
  }
  return seconds;
}

// Secrets and SSH agents: the values are read here, once, so that a missing
// file or variable fails before any build work.
std::expected<image_build::ImageBuilder, Failure> with_inputs(
    image_build::ImageBuilder builder, const BuildArgs& args) {
  for (const auto& spec : args.secret) {
    const auto option = image_build::parse_secret_option(spec);
    if (!option) {  // the grammar was checked already
      return std::unexpected(Failure(option.error()));
    }
    auto value = image_build::read_secret(*option);
    if (!value) {
      return std::unexpected(
          Failure::from(value.error()).context("Cannot read secret"));
    }
    builder = std::move(builder).secret(option->id, std::move(*value));
  }
  for (const auto& spec : args.ssh) {
    auto option = image_build::parse_ssh_option(spec);
    if (!option) {
      return std::unexpected(Failure(option.error()));
    }
    if (option->socket.empty()) {
      const char* agent = std::getenv("SSH_AUTH_SOCK");
      if (agent == nullptr || *agent == '\0') {
        return std::unexpected(Failure("--ssh " + option->id +
                                       ": SSH_AUTH_SOCK is not set; give "
                                       "the agent's socket as " +
                                       option->id + "=SOCKET"));
      }
      option->socket = agent;
    }
    std::error_code ec;
    auto socket = std::filesystem::canonical(option->socket, ec);
    if (ec || !std::filesystem::is_socket(socket, ec) ||
        socket.string().find(',') != std::string::npos) {
      return std::unexpected(Failure("--ssh " + option->id + ": " +
                                     option->socket +
                                     " is not an agent's socket"));
    }
    builder = std::move(builder).ssh_agent(option->id, socket.string());
  }
  for (const auto& [list, add] :
       {std::pair{&args.label, &image_build::ImageBuilder::label},
        std::pair{&args.annotation, &image_build::ImageBuilder::annotation}}) {
    for (const auto& entry : *list) {
      const auto eq = entry.find('=');
      builder = (std::move(builder).*add)(entry.substr(0, eq),
                                          entry.substr(eq + 1));
    }
  }
  if (args.timestamp) {
    builder = std::move(builder).timestamp(*args.timestamp);
  } else if (const auto epoch = source_date_epoch()) {
    builder = std::move(builder).timestamp(*epoch);
  }
  if (args.network) {
    builder = std::move(builder).network(*args.network);
  }
  image_build::RegistrySettings registry{args.authfile, args.creds,
                                         args.tls_verify, args.cert_dir};
  if (registry.creds && registry.creds->find(':') == std::string::npos) {
    // As buildah does: the password is asked for, never echoed.
    if (::isatty(STDIN_FILENO) == 0) {
      return std::unexpected(
          Failure("--creds without a password needs a terminal to ask for "
                  "it; give USER:PASSWORD or use --authfile"));
    }
    const char* password = ::getpass("Password: ");
    if (password == nullptr) {
      return std::unexpected(Failure("Cannot read the registry password"));
    }
    *registry.creds += std::string(":") + password;
  }
  if (registry.creds && registry.creds->front() == ':') {
    return std::unexpected(Failure("--creds needs a user name"));
  }
  if (!registry.empty()) {
    builder = std::move(builder).registry(std::move(registry));
  }
  for (const auto& spec : args.build_context) {
    const auto option = image_build::parse_build_context_option(spec);
    if (!option) {
      return std::unexpected(Failure(option.error()));
    }
    image_build::NamedContext named{
        option->kind == image_build::BuildContextOption::Kind::image,
        option->value};
    if (!named.image) {
      std::error_code ec;
      const auto directory = std::filesystem::canonical(option->value, ec);
      if (ec || !std::filesystem::is_directory(directory, ec)) {
        return std::unexpected(Failure("--build-context " + option->name +
                                       ": " + option->value +
                                       " is not a directory"));
      }
      named.value = directory.string();
    }
    builder = std::move(builder).named_context(option->name, std::move(named));
  }
  using image_build::PullPolicy;
  builder = std::move(builder).pull(args.pull == "always"  ? PullPolicy::always
                                    : args.pull == "never" ? PullPolicy::never
                                    : args.pull == "newer" ? PullPolicy::newer
                                                           : PullPolicy::missing);
  return builder;
}

}  // namespace

CommandResult run_build(const BuildArgs& args, Io io) {
  // Usage errors (status 2) come before any work: a bad tag or option must
  // not wait for the whole build to fail at its end.
  // Build arguments: split at the first "=", later keys win; those of a
  // file first, so that the command line overrides them. A bare NAME takes
  // its value from the environment and is left out when unset, as docker
  // build does.
  orvane_builder::StringMap build_args;
  if (args.build_arg_file) {
    const auto text = orvane_builder::read_text_file(*args.build_arg_file);
    if (!text) {
      return fail(Failure::from_os(
          "Failed to read build argument file: " + *args.build_arg_file,
          text.error()));
    }
    std::size_t number = 0;
    std::size_t start = 0;
    while (start < text->size()) {
      auto end = text->find('\n', start);
      if (end == std::string::npos) {
        end = text->size();
      }
      const std::string line = text->substr(start, end - start);
      start = end + 1;
      ++number;
      if (line.empty() || line.front() == '#') {
        continue;
      }
      const std::size_t eq = line.find('=');
      if (eq == std::string::npos) {
        return fail(Failure("Invalid build arg (expected KEY=VALUE) on line " +
                            std::to_string(number) + " of " +
                            *args.build_arg_file));
      }
      build_args.set(line.substr(0, eq), line.substr(eq + 1));
    }
  }
  for (const auto& arg : args.build_arg) {
    const std::size_t eq = arg.find('=');
    if (eq == 0 || arg.empty()) {
      return usage("Invalid build arg (expected KEY=VALUE or KEY): " + arg);
    }
    if (eq == std::string::npos) {
      if (const char* value = std::getenv(arg.c_str())) {
        build_args.set(arg, value);
      }
      continue;
    }
    build_args.set(arg.substr(0, eq), arg.substr(eq + 1));
  }
  std::optional<orvane_builder::templates::Runtime> runtime;
  if (args.runtime) {
    runtime = orvane_builder::templates::from_name(*args.runtime);
    if (!runtime) {
      std::string names;
      for (const auto known : orvane_builder::templates::all()) {
        names += (names.empty() ? "" : ", ") +
                 std::string(orvane_builder::templates::info(known).name);
      }
      return usage("Unknown runtime: " + *args.runtime + " (known: " + names +
                   ")");
    }
  }
  for (const auto& tag : args.tag) {
    if (!is_valid_image_name(tag)) {
      return usage("Invalid tag: " + orvane_builder::debug_quote(tag) +
                   " (expected a lower-case name like registry/repo:tag)");
    }
  }
  if (args.push && args.tag.empty()) {
    return usage("--push needs at least one -t/--tag to push");
  }

  // --output: checked before any work, so that a build is not wasted on a
  // destination it may not write.
  std::optional<image_build::OutputTarget> output;
  if (args.output) {
    auto option = image_build::parse_output_option(*args.output);
    if (!option) {
      return fail(Failure(option.error()));
    }
    const auto writable = image_build::check_output_target(*option);
    if (!writable) {
      return fail(Failure::from(writable.error()));
    }
    output = image_build::OutputTarget{std::move(*option), STDOUT_FILENO};
    if (output->option.dest == "-") {
      // The archive gets standard output to itself; everything else we
      // print goes to standard error.
      std::fflush(stdout);
      output->stdout_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
      if (output->stdout_fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        return fail(Failure("Cannot set standard output aside for the archive"));
      }
    }
  }
  // buildah must be there before anything else happens.
  const buildah::BuildahInstaller installer;
  const auto installation = installer.ensure();
  if (!installation) {
    return fail(Failure(installation.error().display())
                    .context("Buildah is required for building images"));
  }
  // The discovery has logged "Using buildah … at …".

  if (const auto epoch = source_date_epoch();
      epoch && build_args.find("SOURCE_DATE_EPOCH") == nullptr) {
    build_args.set("SOURCE_DATE_EPOCH", std::to_string(*epoch));
  }

  // 3. The context, absolute with links resolved.
  std::error_code ec;
  const auto context = std::filesystem::canonical(args.context, ec);
  if (ec) {
    return fail(
        Failure::from_os("Build context not found: " + args.context,
                         orvane_builder::OsError::from_errno(ec.value())));
  }

  // Interrupts stop the running step; the build then cleans up and returns.
  auto cancellation = buildah::Cancellation::create();
  if (!cancellation) {
    return fail(Failure::from(cancellation.error())
                    .context("Failed to initialize image builder"));
  }
  InterruptWatcher interrupts([c = *cancellation](int sig) {
    c->cancel(sig);
    progress::request_display_stop();
  });

  // 4. The builder, with the buildah found in step 1.
  auto created = image_build::ImageBuilder::create(
      context, cancellable_executor(installation->path, *cancellation));
  if (!created) {
    return fail(Failure::from(created.error())
                    .context("Failed to initialize image builder"));
  }
  image_build::ImageBuilder builder = std::move(*created);

  // 5.–11. Settings, in the order the options are documented.
  if (args.file && *args.file == "-") {
    auto text = read_standard_input();
    if (!text) {
      return fail(Failure::from_os(
          "Failed to read the Dockerfile from standard input", text.error()));
    }
    builder = std::move(builder).dockerfile_text(std::move(*text));
  } else if (args.file) {
    builder = std::move(builder).file(*args.file);
  }
  if (runtime) {
    builder = std::move(builder).runtime(*runtime);
  }
  for (const auto& tag : args.tag) {
    builder = std::move(builder).tag(tag);
  }
  builder = std::move(builder).build_args(build_args);
  if (args.target) {
    builder = std::move(builder).target(*args.target);
  }
  if (args.no_cache) {
    builder = std::move(builder).no_cache();
  }
  if (args.platform) {
    builder = std::move(builder).platform(*args.platform);
  }
  builder = std::move(builder).jobs(
      args.jobs.value_or(std::max(1U, std::thread::hardware_concurrency())));
  if (args.push) {
    builder = std::move(builder).push();
  }
  for (const auto& repository : args.cache_from) {
    builder = std::move(builder).cache_from(repository);
  }
  if (args.cache_to) {
    builder = std::move(builder).cache_to(*args.cache_to);
  }
  builder = std::move(builder).format(args.format);
  if (output) {
    builder = std::move(builder).output(*output);
  }
  {
    auto with = with_inputs(std::move(builder), args);
    if (!with) {
      return fail(std::move(with).error());
    }
    builder = std::move(*with);
  }

  // 12. The display: none under -q; full-screen when asked, or by default
  // when stderr is a terminal.
  const bool json = !args.quiet && args.progress == "json";
  const Reporting reporting{
      args.context, args.quiet, json, args.iidfile, !args.quiet && !json,
      runtime ? template_base_hint(*runtime) : std::string()};
  const bool full_screen =
      !args.quiet && (args.progress == "tty" ||
                      (args.progress == "auto" && ::isatty(STDERR_FILENO)));

  // 13.–14. The event channel and the build.
  auto [tx, rx] = image_build::channel<image_build::BuildEvent>();
  builder = std::move(builder).with_events(std::move(tx));
  CommandResult result;
  if (args.quiet) {
    result = run_quiet(std::move(builder), std::move(rx), reporting, io);
  } else if (reporting.json) {
    result = run_json(std::move(builder), std::move(rx), reporting, io);
  } else if (full_screen) {
    result = run_full_screen(std::move(builder), std::move(rx), reporting, io);
  } else {
    result = run_plain(std::move(builder), std::move(rx), reporting, io);
  }
  return with_signal_status(std::move(result), interrupts.stop());
}

}  // namespace orvane_build
