#pragma once

// Runs BuildahCommands as child processes of the buildah found by discovery.
// Calls share no mutable state: one executor (or copies of it) may run
// commands from several threads at once.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "builder/buildah/cancellation.hpp"
#include "builder/buildah/install.hpp"
#include "builder/buildah/runner.hpp"

namespace orvane_builder::buildah {

class BuildahExecutor final : public CommandRunner {
 public:
  // Discovery (BuildahInstaller::ensure); keeps only the path found. Fails
  // with BuildahNotFound carrying the discovery error's message.
  static Result<BuildahExecutor> create();
  static Result<BuildahExecutor> create(const InstallerOptions& options);

  // Runs `buildah_path` without asking it anything first.
  explicit BuildahExecutor(std::filesystem::path buildah_path)
      : buildah_path_(std::move(buildah_path)) {}

  const std::filesystem::path& buildah_path() const { return buildah_path_; }
  const std::optional<std::string>& storage_driver() const {
    return storage_driver_;
  }
  const std::optional<std::string>& root() const { return root_; }
  const std::optional<std::string>& runroot() const { return runroot_; }

  // Global options put before every subcommand: --storage-driver, --root,
  // --runroot, in that order, each only when set.
  void set_storage_driver(std::optional<std::string> driver) {
    storage_driver_ = std::move(driver);
  }
  void set_root(std::optional<std::string> root) {
    root_ = std::move(root);
    lock_directory_ = std::make_shared<LockDirectory>();
  }
  void set_runroot(std::optional<std::string> runroot) {
    runroot_ = std::move(runroot);
    lock_directory_ = std::make_shared<LockDirectory>();
  }

  // Once `cancellation` fires, running commands stop their child and fail
  // with Interrupted, and new ones fail at once. Copies share it.
  void set_cancellation(std::shared_ptr<Cancellation> cancellation) {
    cancellation_ = std::move(cancellation);
  }
  // A copy without the cancellation and the stop; nullptr when there is
  // neither.
  std::shared_ptr<CommandRunner> without_cancellation() const override;
  // A copy that obeys `stop` as well as the cancellation.
  std::shared_ptr<CommandRunner> stopped_by(
      std::shared_ptr<Cancellation> stop) const override;
  // Whichever of the two switches fires first stops the running command.
  Result<void> check_stopped() const override;

  // The whole argument vector after the program: global options, then the
  // command's arguments.
  std::vector<std::string> arguments(const BuildahCommand& command) const;

  // Captures both outputs; a non-zero exit is still a success value. Fails
  // with IoError when the child cannot be started or waited for.
  Result<CommandOutput> execute(const BuildahCommand& command) override;
  // As execute; a non-zero exit becomes BuildahExecution with the full
  // standard error.
  Result<CommandOutput> execute_checked(const BuildahCommand& command) override;
  // Hands every line of both outputs to `sink` on the calling thread, in
  // reading order, invalid UTF-8 replaced; also collects them (each line
  // followed by a line feed). The exit code is not examined.
  Result<CommandOutput> execute_streaming(const BuildahCommand& command,
                                          const LineSink& sink) override;

  // "<run root>.orvane-build", next to the storage's run directory as
  // `buildah info` names it; asked once, shared by copies.
  std::optional<std::filesystem::path> lock_directory() override;
  // The graphroot `buildah info` names, asked with the run directory.
  std::optional<std::filesystem::path> storage_root() override;
  // From the same query: the graphroot and the graph driver's name.
  std::optional<std::filesystem::path> containers_directory() override;

 private:
  Result<CommandOutput> execute_once(const BuildahCommand& command);
  Result<CommandOutput> execute_streaming_once(const BuildahCommand& command,
                                               const LineSink& sink);

  struct LockDirectory {
    std::mutex mutex;
    bool asked = false;
    std::optional<std::filesystem::path> path;
    std::optional<std::filesystem::path> graph_root;
    std::optional<std::filesystem::path> containers;
  };
  void ask_storage();

  std::filesystem::path buildah_path_;
  std::optional<std::string> storage_driver_;
  std::optional<std::string> root_;
  std::optional<std::string> runroot_;
  std::shared_ptr<Cancellation> cancellation_;
  std::shared_ptr<LockDirectory> lock_directory_ =
      std::make_shared<LockDirectory>();
  std::shared_ptr<Cancellation> stop_;
};

}  // namespace orvane_builder::buildah
