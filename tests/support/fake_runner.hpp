#pragma once

// A CommandRunner that records every buildah call and answers from a script,
// for tests that assert the exact sequence of commands a build runs. Calls
// may come from several threads (stages built at once).

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "builder/buildah/cancellation.hpp"
#include "builder/buildah/runner.hpp"

namespace orvane_test {

class FakeRunner : public orvane_builder::buildah::CommandRunner {
 public:
  using Args = std::vector<std::string>;
  using CommandOutput = orvane_builder::buildah::CommandOutput;

  // Default answers: `from` prints ctr-1, ctr-2, …; `commit … IMAGE` prints
  // id-IMAGE; `inspect --type image NAME` fails unless NAME was added with
  // add_local_image; `inspect --type container` prints a config holding a
  // PATH; `pull NAME` makes NAME local (its ID id-NAME); everything else
  // succeeds silently. Commits, `tag` and `rmi` keep
  // a list of images and their names, which `images --json` prints.
  FakeRunner();

  // `inspect --type image name` succeeds with this config JSON.
  void add_local_image(std::string name, std::string inspect_json);
  // The first command whose printed arguments contain `needle` gets `reply`
  // (streamed line by line in streaming mode). Later matches win.
  void reply_when(std::string needle, CommandOutput reply);
  // Calls containing `needle` fail to start (IoError).
  void fail_to_start_when(std::string needle);
  // As after an interrupt: the first call containing `needle` and every
  // later one fail with Interrupted (mode "interrupted"), except calls made
  // through without_cancellation(), which get their usual answers.
  void interrupt_when(std::string needle, int signal = 2);
  // Called with every call's text before it is answered, on the calling
  // thread and outside the fake's lock, so that it may block (to hold
  // stages at a rendezvous). `stop` is the switch of a runner made by
  // stopped_by, else null. A value it returns is the call's answer.
  using Hook = std::function<std::optional<orvane_builder::Result<CommandOutput>>(
      const std::string& call, const orvane_builder::buildah::Cancellation* stop)>;
  void on_call(Hook hook) { hook_ = std::move(hook); }

  // Where the storage locks live (none by default: locks of this process).
  void set_lock_directory(std::filesystem::path directory) {
    lock_directory_ = std::move(directory);
  }
  std::optional<std::filesystem::path> lock_directory() override {
    return lock_directory_;
  }
  // The storage's graph root and containers directory (none by default).
  void set_storage(std::filesystem::path graph_root,
                   std::filesystem::path containers) {
    storage_root_ = std::move(graph_root);
    containers_directory_ = std::move(containers);
  }
  std::optional<std::filesystem::path> storage_root() override {
    return storage_root_;
  }
  std::optional<std::filesystem::path> containers_directory() override {
    return containers_directory_;
  }

  // The names of every image that commits and tags made, sorted.
  std::vector<std::string> image_names() const;
  // Forgets the calls so far; images stay.
  void clear_calls();

  // Every call, as its arguments joined with blanks, in call order.
  const std::vector<std::string>& calls() const { return calls_; }
  // The standard input of each call that had one, in call order.
  const std::vector<std::string>& inputs() const { return inputs_; }
  // "execute", "checked" or "streaming" per call.
  const std::vector<std::string>& modes() const { return modes_; }

  orvane_builder::Result<CommandOutput> execute(
      const orvane_builder::buildah::BuildahCommand& command) override;
  orvane_builder::Result<CommandOutput> execute_checked(
      const orvane_builder::buildah::BuildahCommand& command) override;
  orvane_builder::Result<CommandOutput> execute_streaming(
      const orvane_builder::buildah::BuildahCommand& command,
      const orvane_builder::buildah::LineSink& sink) override;
  // Records into this runner's calls; lives no longer than it.
  std::shared_ptr<orvane_builder::buildah::CommandRunner> without_cancellation()
      const override;
  // Records into this runner's calls too; once `stop` has fired, every call
  // fails with Interrupted (mode "stopped") before it is answered.
  std::shared_ptr<orvane_builder::buildah::CommandRunner> stopped_by(
      std::shared_ptr<orvane_builder::buildah::Cancellation> stop)
      const override;

  enum class Cancellable { yes, no };
  orvane_builder::Result<CommandOutput> run(
      const orvane_builder::buildah::BuildahCommand& command, const char* mode,
      const orvane_builder::buildah::LineSink* sink, Cancellable cancellable,
      const orvane_builder::buildah::Cancellation* stop = nullptr);

 private:
  orvane_builder::Result<CommandOutput> answer(
      const orvane_builder::buildah::BuildahCommand& command, const char* mode);

  std::mutex mutex_;  // guards everything below while calls run
  Hook hook_;
  std::vector<std::string> calls_;
  std::vector<std::string> modes_;
  std::vector<std::string> inputs_;
  std::map<std::string, std::string> local_images_;
  std::vector<std::pair<std::string, CommandOutput>> replies_;
  std::vector<std::string> start_failures_;
  std::optional<std::string> interrupt_needle_;
  int interrupt_signal_ = 0;
  bool interrupted_ = false;
  int containers_ = 0;
  std::map<std::string, std::vector<std::string>> images_;  // id → names
  std::optional<std::filesystem::path> lock_directory_;
  std::optional<std::filesystem::path> storage_root_;
  std::optional<std::filesystem::path> containers_directory_;
};

// `buildah inspect` JSON with the given OCI Env entries, working directory,
// user, Docker shell and image identifier (FromImageID, left out when empty).
std::string inspect_json(const std::vector<std::string>& env,
                         const std::string& workdir = "",
                         const std::string& user = "",
                         const std::vector<std::string>& shell = {},
                         const std::string& image_id = "");

}  // namespace orvane_test
