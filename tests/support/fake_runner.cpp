/*
 * Implements the scripted buildah fake, with every call funnelled into run. Under mutex_, run
 * first checks the sticky interrupt and a stop switch. It then offers the call to the hook outside
 * the lock, asks answer for a scripted or default reply, and finally streams the reply to a sink
 * or turns a failed checked call into BuildahExecution. The private wrappers Uncancelled and
 * Stopped forward to the same FakeRunner, so their calls land in one record. answer keeps an
 * in-memory image table so that commit, tag, rmi and images agree with one another.
 */
#include "support/fake_runner.hpp"

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "builder/text.hpp"

namespace orvane_test {

using orvane_builder::BuildahExecution;
using orvane_builder::fail;
using orvane_builder::Interrupted;
using orvane_builder::IoError;
using orvane_builder::OsError;
using orvane_builder::Result;
using orvane_builder::buildah::BuildahCommand;
using orvane_builder::buildah::CommandOutput;

namespace {

// Each line goes to the sink without its line feed, and a final line feed adds no empty line.
void stream_lines(const std::string& text, bool is_stderr,
                  const orvane_builder::buildah::LineSink& sink) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    sink(std::string_view(text).substr(start, end - start), is_stderr);
    start = end + 1;
  }
}

// The fake's calls, deaf to its interrupt.
class Uncancelled : public orvane_builder::buildah::CommandRunner {
 public:
  // Holds a reference, so it must not outlive the FakeRunner that made it.
  explicit Uncancelled(FakeRunner& fake) : fake_(fake) {}
  Result<CommandOutput> execute(const BuildahCommand& command) override {
    // Cancellable::no skips the interrupt check in run, and the null stop skips the stop check, so
    // these calls still reach the hook and answer after interrupt_when has fired.
    return fake_.run(command, "execute", nullptr, FakeRunner::Cancellable::no);
  }
  Result<CommandOutput> execute_checked(
      const BuildahCommand& command) override {
    return fake_.run(command, "checked", nullptr, FakeRunner::Cancellable::no);
  }
  Result<CommandOutput> execute_streaming(
      const BuildahCommand& command,
      const orvane_builder::buildah::LineSink& sink) override {
    return fake_.run(command, "streaming", &sink, FakeRunner::Cancellable::no);
  }
  std::optional<std::filesystem::path> lock_directory() override {
    return fake_.lock_directory();
  }
  std::optional<std::filesystem::path> storage_root() override {
    return fake_.storage_root();
  }
  std::optional<std::filesystem::path> containers_directory() override {
    return fake_.containers_directory();
  }

 private:
  FakeRunner& fake_;
};

// The fake's calls, stopped by `stop` as well.
class Stopped : public orvane_builder::buildah::CommandRunner {
 public:
  // stop_ is shared, so the switch lives as long as this runner whatever the caller does with its
  // own copy.
  Stopped(FakeRunner& fake,
          std::shared_ptr<orvane_builder::buildah::Cancellation> stop)
      : fake_(fake), stop_(std::move(stop)) {}
  Result<CommandOutput> execute(const BuildahCommand& command) override {
    return fake_.run(command, "execute", nullptr, FakeRunner::Cancellable::yes,
                     stop_.get());
  }
  Result<CommandOutput> execute_checked(
      const BuildahCommand& command) override {
    return fake_.run(command, "checked", nullptr, FakeRunner::Cancellable::yes,
                     stop_.get());
  }
  Result<CommandOutput> execute_streaming(
      const BuildahCommand& command,
      const orvane_builder::buildah::LineSink& sink) override {
    return fake_.run(command, "streaming", &sink, FakeRunner::Cancellable::yes,
                     stop_.get());
  }
  std::optional<std::filesystem::path> lock_directory() override {
    return fake_.lock_directory();
  }
  std::optional<std::filesystem::path> storage_root() override {
    return fake_.storage_root();
  }
  std::optional<std::filesystem::path> containers_directory() override {
    return fake_.containers_directory();
  }
  // Drops the stop switch as well: the returned runner is the plain Uncancelled one.
  std::shared_ptr<CommandRunner> without_cancellation() const override {
    return fake_.without_cancellation();
  }

 private:
  FakeRunner& fake_;
  std::shared_ptr<orvane_builder::buildah::Cancellation> stop_;
};

}  // namespace

FakeRunner::FakeRunner() = default;

std::shared_ptr<orvane_builder::buildah::CommandRunner> FakeRunner::stopped_by(
    std::shared_ptr<orvane_builder::buildah::Cancellation> stop) const {
  // The override is const but the wrapper records calls into the fake, hence the const_cast.
  return std::make_shared<Stopped>(const_cast<FakeRunner&>(*this),
                                   std::move(stop));
}

// Replaces any earlier needle and signal; the signal is what each Interrupted failure carries.
void FakeRunner::interrupt_when(std::string needle, int signal) {
  interrupt_needle_ = std::move(needle);
  interrupt_signal_ = signal;
}

std::shared_ptr<orvane_builder::buildah::CommandRunner>
FakeRunner::without_cancellation() const {
  return std::make_shared<Uncancelled>(const_cast<FakeRunner&>(*this));
}

Result<CommandOutput> FakeRunner::run(
    const BuildahCommand& command, const char* mode,
    const orvane_builder::buildah::LineSink* sink, Cancellable cancellable,
    const orvane_builder::buildah::Cancellation* stop) {
  // The joined line is what every needle is matched against; args {"commit","ctr-1","app"} give
  // "commit ctr-1 app", which "commit" or "ctr-1 app" both match.
  const std::string line = orvane_builder::text::join(command.args, " ");
  {
    std::lock_guard lock(mutex_);
    // interrupted_ makes the interrupt sticky: once one cancellable call matched, every later
    // cancellable call fails, even those without the needle.
    if (cancellable == Cancellable::yes && interrupt_needle_ &&
        (interrupted_ || line.find(*interrupt_needle_) != std::string::npos)) {
      interrupted_ = true;
      calls_.push_back(line);
      modes_.emplace_back("interrupted");
      return fail(Interrupted{interrupt_signal_});
    }
    // Checked after the interrupt, so a call that hits both is recorded as interrupted, carrying
    // the fake's signal rather than the switch's.
    if (stop != nullptr && stop->cancelled()) {
      calls_.push_back(line);
      modes_.emplace_back("stopped");
      return fail(Interrupted{stop->signal()});
    }
  }
  // The lock is released so that a blocking hook cannot stall other threads' calls. A hook answer
  // is recorded with its mode but skips answer, so it bypasses start failures, replies, streaming
  // and the checked-mode failure.
  if (hook_) {
    if (auto answered = hook_(line, stop)) {
      std::lock_guard lock(mutex_);
      calls_.push_back(line);
      modes_.emplace_back(mode);
      return std::move(*answered);
    }
  }
  // answer records the call and changes the image table, so it runs under the lock; the sink is
  // then called outside it.
  auto output = [&] {
    std::lock_guard lock(mutex_);
    return answer(command, mode);
  }();
  // An error from answer, such as a start failure, goes back unchanged in every mode.
  if (!output) {
    return output;
  }
  if (sink != nullptr) {
    // All stdout lines reach the sink before any stderr line, and an unsuccessful output is
    // returned as output rather than as an error.
    stream_lines(output->stdout_text, false, *sink);
    stream_lines(output->stderr_text, true, *sink);
  } else if (std::string_view(mode) == "checked" && !output->success()) {
    return fail(BuildahExecution{command.to_command_string(), output->exit_code,
                                 output->stderr_text});
  }
  return output;
}

void FakeRunner::add_local_image(std::string name, std::string json) {
  // A second add with the same name replaces the JSON; pull uses try_emplace and so never does.
  local_images_[std::move(name)] = std::move(json);
}

void FakeRunner::reply_when(std::string needle, CommandOutput reply) {
  // Appended in order; answer scans from the back, which is why later matches win.
  replies_.emplace_back(std::move(needle), std::move(reply));
}

void FakeRunner::fail_to_start_when(std::string needle) {
  start_failures_.push_back(std::move(needle));
}

Result<CommandOutput> FakeRunner::answer(const BuildahCommand& command,
                                         const char* mode) {
  const std::string line = orvane_builder::text::join(command.args, " ");
  // The call is recorded before any failure is decided, so start failures and scripted error
  // replies still show in calls() and modes().
  calls_.push_back(line);
  modes_.emplace_back(mode);
  if (command.input) {
    inputs_.push_back(*command.input);
  }
  // Start failures are checked before replies, so a line matching both fails to start.
  for (const auto& needle : start_failures_) {
    if (line.find(needle) != std::string::npos) {
      return fail(IoError{OsError::from_errno(ENOENT)});
    }
  }
  for (auto it = replies_.rbegin(); it != replies_.rend(); ++it) {
    if (line.find(it->first) != std::string::npos) {
      return it->second;
    }
  }
  const auto& args = command.args;
  const std::string sub = args.empty() ? "" : args.front();
  if (sub == "from") {
    // The counter is never reset, not even by clear_calls, so the third from in a test prints
    // ctr-3.
    return CommandOutput{"ctr-" + std::to_string(++containers_) + "\n", "", 0};
  }
  if (sub == "commit") {
    // The ID comes from the last argument, so commit ctr-1 app gives id-app. The name is first
    // removed from every image so that it names only one image. images_[id] is then reset to that
    // single name, dropping tags an earlier commit of it had.
    const std::string id = "id-" + args.back();
    for (auto& [other, names] : images_) {
      std::erase(names, args.back());
    }
    images_[id] = {args.back()};
    return CommandOutput{id + "\n", "", 0};
  }
  // Appends names to the entry keyed by args[1] without removing them from other images; an
  // unknown key is created by operator[].
  if (sub == "tag" && args.size() >= 3) {
    auto& names = images_[args[1]];
    names.insert(names.end(), args.begin() + 2, args.end());
    return CommandOutput{};
  }
  // Erases by map key, the ID, so an argument that is only a name matches nothing.
  if (sub == "rmi") {
    for (std::size_t i = 1; i < args.size(); ++i) {
      images_.erase(args[i]);
    }
    return CommandOutput{};
  }
  // Lists images in the map's sorted ID order with a sha256: prefix; flags such as --json are not
  // looked at.
  if (sub == "images") {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [id, names] : images_) {
      list.push_back({{"id", "sha256:" + id}, {"names", names}});
    }
    return CommandOutput{list.dump(), "", 0};
  }
  if (sub == "pull" && !args.empty()) {
    // The pulled image is local from now on.
    const std::string id = "id-" + args.back();
    // try_emplace keeps a config already given by add_local_image, so pulling such a name leaves
    // its scripted JSON.
    local_images_.try_emplace(args.back(),
                              inspect_json({"PATH=/bin"}, "", "", {}, id));
    return CommandOutput{id + "\n", "", 0};
  }
  // Only the four-argument shape inspect --type image NAME reaches the lookup; an unknown name
  // gets exit code 125 and an image-not-known message on stderr.
  if (sub == "inspect" && args.size() == 4 && args[2] == "image") {
    const auto it = local_images_.find(args[3]);
    if (it == local_images_.end()) {
      return CommandOutput{"", "Error: " + args[3] + ": image not known\n",
                           125};
    }
    return CommandOutput{it->second, "", 0};
  }
  // Any other inspect gets a config holding only PATH=/bin.
  if (sub == "inspect") {
    return CommandOutput{inspect_json({"PATH=/bin"}), "", 0};
  }
  // Every other subcommand gets a default-constructed output.
  return CommandOutput{};
}

// Names are flattened across images and sorted, so which image holds a name is lost, and a name
// tagged twice appears twice.
std::vector<std::string> FakeRunner::image_names() const {
  std::vector<std::string> out;
  for (const auto& [id, names] : images_) {
    out.insert(out.end(), names.begin(), names.end());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Leaves inputs_, the image table, the container counter and the interrupt state as they are.
void FakeRunner::clear_calls() {
  calls_.clear();
  modes_.clear();
}

Result<CommandOutput> FakeRunner::execute(const BuildahCommand& command) {
  // Direct calls are always cancellable and have no stop switch.
  return run(command, "execute", nullptr, Cancellable::yes);
}

Result<CommandOutput> FakeRunner::execute_checked(
    const BuildahCommand& command) {
  return run(command, "checked", nullptr, Cancellable::yes);
}

Result<CommandOutput> FakeRunner::execute_streaming(
    const BuildahCommand& command,
    const orvane_builder::buildah::LineSink& sink) {
  return run(command, "streaming", &sink, Cancellable::yes);
}

std::string inspect_json(const std::vector<std::string>& env,
                         const std::string& workdir, const std::string& user,
                         const std::vector<std::string>& shell,
                         const std::string& image_id) {
  // Env is always present. WorkingDir, User, Shell and FromImageID appear only when non-empty, and
  // the Docker config is an empty object when no shell is given.
  nlohmann::json config = {{"Env", env}};
  if (!workdir.empty()) {
    config["WorkingDir"] = workdir;
  }
  if (!user.empty()) {
    config["User"] = user;
  }
  nlohmann::json docker = nlohmann::json::object();
  if (!shell.empty()) {
    docker["Shell"] = shell;
  }
  nlohmann::json out{{"OCIv1", {{"config", config}}},
                     {"Docker", {{"config", docker}}}};
  if (!image_id.empty()) {
    out["FromImageID"] = image_id;
  }
  return out.dump();
}

}  // namespace orvane_test
