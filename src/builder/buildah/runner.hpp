#pragma once

// What the builder needs from a command executor. BuildahExecutor runs real
// processes; tests substitute a recording fake.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "builder/buildah/command.hpp"
#include "builder/error.hpp"

namespace orvane_builder::buildah {
class Cancellation;
}

namespace orvane_builder::buildah {

struct CommandOutput {
  std::string stdout_text;
  std::string stderr_text;
  std::int32_t exit_code = 0;  // -1 when ended by a signal

  bool success() const { return exit_code == 0; }
  friend bool operator==(const CommandOutput&, const CommandOutput&) = default;
};

// Called once per output line (terminator removed), in reading order, never
// concurrently with itself. Must not block.
using LineSink = std::function<void(std::string_view line, bool is_stderr)>;

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;

  // Runs and captures; a non-zero exit is still a success value.
  virtual Result<CommandOutput> execute(const BuildahCommand& command) = 0;
  // As execute, but a non-zero exit is a BuildahExecution error.
  virtual Result<CommandOutput> execute_checked(
      const BuildahCommand& command) = 0;
  // Runs while handing every line to `sink`; the exit code is not examined.
  virtual Result<CommandOutput> execute_streaming(const BuildahCommand& command,
                                                  const LineSink& sink) = 0;

  // The same buildah, deaf to the cancellation this runner obeys: what an
  // interrupted build made is removed through it. nullptr when this runner
  // cannot be cancelled, so that it serves for clean-up as it is.
  virtual std::shared_ptr<CommandRunner> without_cancellation() const {
    return nullptr;
  }

  // Where the locks shared by every process using this runner's storage
  // live (StorageLock); nullopt when unknown, and locks then hold in this
  // process only.
  virtual std::optional<std::filesystem::path> lock_directory() {
    return std::nullopt;
  }
  // The storage's image and layer directory (graphroot), whose free space
  // tells a full disk from other failures; nullopt when unknown.
  virtual std::optional<std::filesystem::path> storage_root() {
    return std::nullopt;
  }
  // Where the storage keeps its containers' own files
  // (`<graphroot>/<driver>-containers`); nullopt when unknown.
  virtual std::optional<std::filesystem::path> containers_directory() {
    return std::nullopt;
  }

  // The same buildah, whose commands also stop once `stop` fires, as they do
  // on an interrupt: one build's own switch, which stops its other stages
  // when one fails. nullptr when this runner cannot take a second switch.
  virtual std::shared_ptr<CommandRunner> stopped_by(
      std::shared_ptr<Cancellation> /*stop*/) const {
    return nullptr;
  }

  // Interrupted once a switch this runner obeys has fired: for work done
  // in this process, which no killed child ends.
  virtual Result<void> check_stopped() const { return {}; }
};

}  // namespace orvane_builder::buildah
