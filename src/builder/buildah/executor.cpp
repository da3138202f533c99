/*
 * Runs buildah subcommands as child processes and returns their exit code with both outputs,
 * either captured whole or split into lines that a sink receives as they arrive, with secrets
 * masked. The public execute paths each call a single-run helper up to three times while buildah
 * reports the memfd sealing failure, and every run first checks the cancellation and the stop.
 * Copies made by stopped_by and without_cancellation share one LockDirectory record, which
 * ask_storage fills from a single `buildah info` query under that record's mutex; the three
 * storage getters only read it.
 */
#include "builder/buildah/executor.hpp"

#include "builder/buildah/line_splitter.hpp"
#include "builder/buildah/process.hpp"
#include "builder/log.hpp"
#include "builder/text.hpp"

namespace orvane_builder::buildah {
namespace {

// Appends raw chunks per stream; execute_once converts to UTF-8 only after the child ends, so a
// multibyte character split across two chunks survives.
class CapturingReceiver : public OutputReceiver {
 public:
  void on_output(Stream stream, std::string_view chunk) override {
    (stream == Stream::out ? out : err).append(chunk);
  }
  // Read errors are dropped; whatever was collected before them is still returned.
  void on_read_error(Stream, const OsError&) override {}

  std::string out;
  std::string err;
};

// Lines go to the sink as they complete; both streams are collected.
class StreamingReceiver : public OutputReceiver {
 public:
  // Holds references only: the receiver lives inside one execute_streaming_once call, which keeps
  // the command's secrets and the sink alive for it.
  StreamingReceiver(const LineSink& sink,
                    const std::vector<std::string>& secrets)
      : sink_(sink), secrets_(secrets) {}

  // Each stream has its own splitter, so a partial standard output line is never joined with
  // standard error text.
  void on_output(Stream stream, std::string_view chunk) override {
    if (stream == Stream::out) {
      out_lines_.feed(chunk,
                      [&](std::string_view line) { deliver(line, false); });
    } else {
      err_lines_.feed(chunk,
                      [&](std::string_view line) { deliver(line, true); });
    }
  }

  void on_read_error(Stream stream, const OsError& error) override {
    log::error(log::kExecutor,
               std::string(stream == Stream::out ? "Error reading stdout: "
                                                 : "Error reading stderr: ") +
                   error.message);
  }

  // The unfinished last lines, standard output first.
  void finish() {
    // Runs only after communicate succeeds; trailing text without a line feed is delivered here,
    // so these last lines arrive stdout first rather than in reading order.
    out_lines_.finish([&](std::string_view line) { deliver(line, false); });
    err_lines_.finish([&](std::string_view line) { deliver(line, true); });
  }

  std::string out;
  std::string err;

 private:
  // The sink and the collected text always get the same string: masked, passed through, or
  // repaired.
  void deliver(std::string_view line, bool is_stderr) {
    std::string& collected = is_stderr ? err : out;
    // Masking works on the lossy UTF-8 form, so invalid bytes are replaced first, then secrets are
    // hidden.
    if (!secrets_.empty()) {
      // A step that prints a secret must not put it on the screen or in
      // an error message.
      const std::string masked =
          mask_secrets(text::to_utf8_lossy(line), secrets_);
      sink_(masked, is_stderr);
      collected.append(masked);
    } else if (text::is_valid_utf8(line)) {
      sink_(line, is_stderr);
      collected.append(line);
    } else {
      const std::string fixed = text::to_utf8_lossy(line);
      sink_(fixed, is_stderr);
      collected.append(fixed);
    }
    // The line feed goes only into the collected text, never to the sink; an unterminated last
    // line also ends with one here.
    collected.push_back('\n');
  }

  const LineSink& sink_;
  const std::vector<std::string>& secrets_;
  LineSplitter out_lines_;
  LineSplitter err_lines_;
};

// Only Interrupted errors are logged, and only at debug level; other failures are logged by the
// callers.
void log_interruption(const BuildError& error) {
  if (const auto* interrupted = error.get_if<Interrupted>()) {
    log::debug(log::kExecutor, "Buildah command interrupted by signal " +
                                   std::to_string(interrupted->signal));
  }
}

void log_spawn_failure(const OsError& error) {
  log::error(log::kExecutor,
             "Failed to spawn buildah process: " + error.message);
}

}  // namespace

Result<BuildahExecutor> BuildahExecutor::create() {
  return create(InstallerOptions::from_environment());
}

Result<BuildahExecutor> BuildahExecutor::create(
    const InstallerOptions& options) {
  auto installation = BuildahInstaller(options).ensure();
  if (!installation) {
    // Only the discovery error's display text is kept.
    return fail(BuildahNotFound{installation.error().display()});
  }
  return BuildahExecutor(std::move(installation->path));
}

// Returning nullptr tells the caller this runner can be used as it is.
std::shared_ptr<CommandRunner> BuildahExecutor::without_cancellation() const {
  if (!cancellation_ && !stop_) {
    return nullptr;
  }
  // The copy shares lock_directory_, so it does not repeat the storage query.
  auto copy = std::make_shared<BuildahExecutor>(*this);
  copy->cancellation_.reset();
  copy->stop_.reset();
  return copy;
}

// Callers must hold lock_directory_->mutex. `asked` is set before the query, so a failed or
// interrupted query is not retried. Example: output "/run/s/\n/var/lib/s\noverlay" gives path
// "/run/s.orvane-build", graph_root "/var/lib/s" and containers "/var/lib/s/overlay-containers".
void BuildahExecutor::ask_storage() {
  if (lock_directory_->asked) {
    return;
  }
  lock_directory_->asked = true;
  // Goes through execute, so the global --root and --runroot options shape the answer and a fired
  // cancellation makes the query fail.
  const auto info = execute(BuildahCommand("info").arg("--format").arg(
      "{{.store.RunRoot}}\n{{.store.GraphRoot}}\n{{.store.GraphDriverName}}"));
  if (info && info->success()) {
    const std::string_view printed = info->stdout_text;
    const auto newline = printed.find('\n');
    std::string runroot(text::trim_ascii(printed.substr(0, newline)));
    // Trailing slashes are dropped but a lone "/" is kept, so the next check can reject it.
    while (runroot.size() > 1 && runroot.back() == '/') {
      runroot.pop_back();
    }
    // Relative paths and "/" itself are refused, so no lock directory is made at "/.orvane-build".
    if (runroot.starts_with('/') && runroot.size() > 1) {
      lock_directory_->path = runroot + ".orvane-build";
    }
    // Without a second line, the graph root and the containers directory stay unset.
    if (newline != std::string_view::npos) {
      const auto rest = printed.substr(newline + 1);
      const auto second = rest.find('\n');
      const std::string graph(text::trim_ascii(rest.substr(0, second)));
      if (graph.starts_with('/')) {
        lock_directory_->graph_root = graph;
        const std::string driver(
            second == std::string_view::npos
                ? std::string_view{}
                : text::trim_ascii(rest.substr(second + 1)));
        // A driver name containing '/' would add path levels under the graph root, so it is
        // refused.
        if (!driver.empty() && driver.find('/') == std::string::npos) {
          lock_directory_->containers =
              std::filesystem::path(graph) / (driver + "-containers");
        }
      }
    }
  }
  // Warned at most once per shared record, because `asked` is already set.
  if (!lock_directory_->path) {
    log::warn(log::kBuilder,
              "The storage's run directory is unknown (buildah info); "
              "builds in other processes may race on cache entries");
  }
}

// The lock makes concurrent first calls wait; a later caller finds `asked` set and reads the
// stored answer.
std::optional<std::filesystem::path> BuildahExecutor::lock_directory() {
  const std::lock_guard lock(lock_directory_->mutex);
  ask_storage();
  return lock_directory_->path;
}

// Keeps the cancellation and replaces any earlier stop.
std::shared_ptr<CommandRunner> BuildahExecutor::stopped_by(
    std::shared_ptr<Cancellation> stop) const {
  auto copy = std::make_shared<BuildahExecutor>(*this);
  copy->stop_ = std::move(stop);
  return copy;
}

// The cancellation is checked first, so if both have fired, its signal is the one reported.
Result<void> BuildahExecutor::check_stopped() const {
  for (const auto* switch_ : {cancellation_.get(), stop_.get()}) {
    if (switch_ != nullptr && switch_->cancelled()) {
      return fail(Interrupted{switch_->signal()});
    }
  }
  return {};
}

std::optional<std::filesystem::path> BuildahExecutor::storage_root() {
  const std::lock_guard lock(lock_directory_->mutex);
  ask_storage();
  return lock_directory_->graph_root;
}

std::optional<std::filesystem::path> BuildahExecutor::containers_directory() {
  const std::lock_guard lock(lock_directory_->mutex);
  ask_storage();
  return lock_directory_->containers;
}

std::vector<std::string> BuildahExecutor::arguments(
    const BuildahCommand& command) const {
  std::vector<std::string> args;
  // Six extra slots cover the three option-and-value pairs.
  args.reserve(command.args.size() + 6);
  if (storage_driver_) {
    args.emplace_back("--storage-driver");
    args.push_back(*storage_driver_);
  }
  if (root_) {
    args.emplace_back("--root");
    args.push_back(*root_);
  }
  if (runroot_) {
    args.emplace_back("--runroot");
    args.push_back(*runroot_);
  }
  args.insert(args.end(), command.args.begin(), command.args.end());
  return args;
}

namespace {

// buildah re-executes itself from a sealed in-memory copy before it does
// anything; under load the sealing can fail with EBUSY, and the process
// ends having done nothing. Such a start is tried again.
constexpr std::string_view kFailedStart = "sealing memfd copy: Device or resource busy";
// Counts every run, including the first, so at most two retries follow.
constexpr int kStartAttempts = 3;

// Only a run that finished with a non-zero exit and this text on standard error counts; spawn
// errors and interruptions are returned at once.
bool failed_to_start(const Result<CommandOutput>& output) {
  return output && output->exit_code != 0 &&
         output->stderr_text.find(kFailedStart) != std::string::npos;
}

void log_restart(const BuildahCommand& command) {
  log::warn(log::kExecutor, "buildah " +
                                (command.args.empty() ? std::string()
                                                      : command.args.front()) +
                                " failed to start (" + std::string(kFailedStart) +
                                "); trying again");
}

}  // namespace

Result<CommandOutput> BuildahExecutor::execute(const BuildahCommand& command) {
  auto output = execute_once(command);
  for (int attempt = 1; attempt < kStartAttempts && failed_to_start(output);
       ++attempt) {
    log_restart(command);
    output = execute_once(command);
  }
  return output;
}

Result<CommandOutput> BuildahExecutor::execute_streaming(
    const BuildahCommand& command, const LineSink& sink) {
  // Each attempt uses a fresh receiver, so the collected output comes from the last run, while the
  // sink has already seen the lines of every failed run.
  auto output = execute_streaming_once(command, sink);
  for (int attempt = 1; attempt < kStartAttempts && failed_to_start(output);
       ++attempt) {
    log_restart(command);
    output = execute_streaming_once(command, sink);
  }
  return output;
}

Result<CommandOutput> BuildahExecutor::execute_once(
    const BuildahCommand& command) {
  log::Span span("execute", {{"cmd", command.debug_text()},
                             {"command", command.to_command_string()}});
  log::debug(log::kExecutor, "Executing buildah command");
  log::trace(log::kExecutor, "Full command: " + command.debug_text());
  // Checked before spawning, so no process starts once either switch has fired.
  ORVANE_TRY_VOID(check_stopped());

  SpawnOptions options;
  options.env = command.env;
  options.input = command.input;
  auto child =
      ChildProcess::spawn(buildah_path_.string(), arguments(command), options);
  if (!child) {
    log_spawn_failure(child.error());
    return fail(IoError{child.error()});
  }
  CapturingReceiver receiver;
  // Raw pointers are passed; the shared_ptrs held by this executor keep both switches alive for
  // the whole wait.
  auto status = child->communicate(receiver, cancellation_.get(), stop_.get());
  if (!status) {
    if (const auto* io = status.error().get_if<IoError>()) {
      log_spawn_failure(io->error);
    }
    log_interruption(status.error());
    return std::unexpected(std::move(status).error());
  }

  CommandOutput output{text::to_utf8_lossy(receiver.out),
                       text::to_utf8_lossy(receiver.err),
                       exit_code_from_status(*status)};
  // Only this logged copy of standard error is masked; the returned output keeps the text as
  // buildah wrote it.
  if (output.exit_code != 0) {
    log::debug(log::kExecutor,
               "Buildah command failed with exit code " +
                   std::to_string(output.exit_code) + ": " +
                   mask_secrets(text::trim_unicode(output.stderr_text),
                                command.secrets));
  }
  return output;
}

Result<CommandOutput> BuildahExecutor::execute_checked(
    const BuildahCommand& command) {
  auto output = execute(command);
  if (!output) {
    return output;
  }
  if (output->exit_code != 0) {
    // Here standard error is masked before it enters the error.
    return fail(BuildahExecution{
        command.to_command_string(), output->exit_code,
        mask_secrets(output->stderr_text, command.secrets)});
  }
  return output;
}

Result<CommandOutput> BuildahExecutor::execute_streaming_once(
    const BuildahCommand& command, const LineSink& sink) {
  log::debug(log::kExecutor, "Executing buildah command with streaming output");
  log::trace(log::kExecutor, "Full command: " + command.debug_text());
  ORVANE_TRY_VOID(check_stopped());

  SpawnOptions options;
  options.env = command.env;
  options.input = command.input;
  auto child =
      ChildProcess::spawn(buildah_path_.string(), arguments(command), options);
  if (!child) {
    log_spawn_failure(child.error());
    return fail(IoError{child.error()});
  }
  StreamingReceiver receiver(sink, command.secrets);
  auto status = child->communicate(receiver, cancellation_.get(), stop_.get());
  // On failure finish is skipped, so partial last lines never reach the sink.
  if (!status) {
    log_interruption(status.error());
    return std::unexpected(std::move(status).error());
  }
  receiver.finish();
  // The collected text was already repaired line by line, so no further UTF-8 conversion is
  // needed.
  return CommandOutput{std::move(receiver.out), std::move(receiver.err),
                       exit_code_from_status(*status)};
}

}  // namespace orvane_builder::buildah
