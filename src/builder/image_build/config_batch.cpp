#include "builder/image_build/config_batch.hpp"

#include <algorithm>
#include <string_view>
#include <type_traits>

namespace orvane_builder::image_build {
namespace {

namespace df = dockerfile;

// buildah config keeps one value of these; the others add to a list.
bool sets_single_value(std::string_view option) {
  for (const std::string_view single :
       {"--workingdir", "--user", "--cmd", "--entrypoint", "--stop-signal",
        "--shell"}) {
    if (option == single) {
      return true;
    }
  }
  return option.rfind("--healthcheck", 0) == 0;
}

}  // namespace

bool is_metadata_only(const df::Instruction& instruction) {
  return std::visit(
      [](const auto& payload) {
        using T = std::decay_t<decltype(payload)>;
        return !std::is_same_v<T, df::RunInstruction> &&
               !std::is_same_v<T, df::CopyInstruction> &&
               !std::is_same_v<T, df::AddInstruction>;
      },
      instruction.value);
}

void ConfigBatch::add(const std::vector<buildah::BuildahCommand>& commands) {
  for (const auto& command : commands) {
    const auto& args = command.args;
    // config, then option–value pairs, then the container.
    const bool mergeable = args.size() >= 4 && args.size() % 2 == 0 &&
                           args.front() == "config" &&
                           args.back() == container_ && command.env.empty();
    if (!mergeable) {
      others_.push_back(command);
      continue;
    }
    for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
      if (sets_single_value(args[i])) {
        std::erase_if(options_, [&](const auto& option) {
          return option.first == args[i];
        });
      }
      options_.emplace_back(args[i], args[i + 1]);
    }
  }
}

std::optional<buildah::BuildahCommand> ConfigBatch::config_command() const {
  if (options_.empty()) {
    return std::nullopt;
  }
  buildah::BuildahCommand command("config");
  for (const auto& [option, value] : options_) {
    command.arg(option).arg(value);
  }
  command.arg(container_);
  return command;
}

}  // namespace orvane_builder::image_build
