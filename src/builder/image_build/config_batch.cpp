/*
 * Merges a run of buildah config calls for one container into one call, and works out two things
 * that can stand in for that call. ConfigBatch::add splits commands into option–value pairs that
 * can be merged and other commands that are kept whole; config_command builds one config call from
 * the pairs. run_options gives what a following buildah run needs if the config call is put off,
 * and state_edits turns the pairs into direct configuration edits. Both return nullopt as soon as
 * any pair or kept command cannot be expressed that way. is_metadata_only marks the steps other
 * than RUN, COPY and ADD.
 */
#include "builder/image_build/config_batch.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>
#include <type_traits>

#include "builder/image_build/secret_args.hpp"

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
  // Every option starting with --healthcheck counts as single-valued, so a later value of the same
  // option replaces an earlier one.
  return option.rfind("--healthcheck", 0) == 0;
}

// Options that only go into the image, which a run never reads, and whose
// values as translated buildah never refuses: a call left until after a
// run then fails only where the run would have too. (Health checks, shells
// and triggers are parsed by buildah.)
bool unread_by_run(std::string_view option) {
  static constexpr std::array<std::string_view, 6> kImageOnly{
      "--label", "--port", "--cmd", "--entrypoint", "--author", "--annotation"};
  return std::ranges::find(kImageOnly, option) != kImageOnly.end();
}

// The words of a --cmd value as buildah reads them: a JSON list, or the
// shell form as translated, `/bin/sh -c "…"` with only \\ and \" escaped
// (where JSON and buildah's shell-like split agree). Nullopt otherwise.
std::optional<std::vector<std::string>> cmd_words(const std::string& value) {
  const auto strings = [](const nlohmann::json& parsed) {
    std::optional<std::vector<std::string>> out;
    if (parsed.is_array() && !parsed.empty() &&
        std::ranges::all_of(parsed,
                            [](const auto& w) { return w.is_string(); })) {
      out = parsed.get<std::vector<std::string>>();
    }
    return out;
  };
  if (value.starts_with('[')) {
    return strings(nlohmann::json::parse(value, nullptr, false));
  }
  constexpr std::string_view kShell = "/bin/sh -c \"";
  if (!value.starts_with(kShell) || !value.ends_with('"') ||
      value.size() <= kShell.size()) {
    return std::nullopt;
  }
  // This keeps the opening quote, so `quoted` reads as a JSON string literal: for `/bin/sh -c
  // "echo \"hi\""` it is `"echo \"hi\""`.
  const std::string quoted = value.substr(kShell.size() - 1);
  // Only the inner characters are checked. A bare quote, or a backslash before anything but a
  // backslash or a quote, is where JSON and buildah's split could read the text differently.
  for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
    if (quoted[i] == '"') {
      return std::nullopt;  // not one quoted word
    }
    if (quoted[i] == '\\') {
      if (quoted[i + 1] != '\\' && quoted[i + 1] != '"') {
        return std::nullopt;
      }
      ++i;
    }
  }
  // A parse failure gives a discarded value, which is not a string. An empty command such as
  // `/bin/sh -c ""` is refused too. The example above yields /bin/sh, -c and echo "hi".
  const auto command = nlohmann::json::parse(quoted, nullptr, false);
  if (!command.is_string() || command.get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return std::vector<std::string>{"/bin/sh", "-c", command.get<std::string>()};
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
    // A command that has environment variables, a verb other than config, a different container or
    // an odd argument count is kept whole. For example, {config, --user, root, --env, A=1, c} on
    // container c merges as two pairs.
    if (!mergeable) {
      others_.push_back(command);
      continue;
    }
    for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
      // A single-valued option drops earlier pairs of the same option, so the batch keeps the last
      // value as buildah would. List options such as --env build up in order.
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

std::optional<std::vector<std::string>> ConfigBatch::run_options(
    const ImageConfig& config) const {
  // Kept commands could change anything, so no set of run options can stand in for them.
  if (!others_.empty()) {
    return std::nullopt;
  }
  std::vector<std::string> out;
  std::set<std::string, std::less<>> names;
  bool workdir = false;
  bool user = false;
  for (const auto& [option, value] : options_) {
    if (option == "--env") {
      const std::string name = value.substr(0, value.find('='));
      // The value comes from `config`, the stage's state after the batch, not from the option
      // text. An unknown name, or one that is_secret_arg_name flags, rules out putting the call
      // off.
      const std::string* current = config.env.find(name);
      if (current == nullptr || is_secret_arg_name(name)) {
        return std::nullopt;
      }
      // A name set by several --env pairs yields one pair, since the config value already reflects
      // the last one.
      if (names.insert(name).second) {
        out.push_back("--env");
        out.push_back(name + "=" + *current);
      }
    } else if (option == "--workingdir") {
      workdir = true;
    } else if (option == "--user") {
      user = true;
    } else if (!unread_by_run(option)) {
      return std::nullopt;
    }
  }
  // An empty workdir or user in the config adds no option.
  if (workdir && !config.workdir.empty()) {
    out.push_back("--workingdir");
    out.push_back(config.workdir);
  }
  if (user && !config.user.empty()) {
    out.push_back("--user");
    out.push_back(config.user);
  }
  return out;
}

std::optional<std::vector<ConfigEdit>> ConfigBatch::state_edits(
    const ImageConfig& config) const {
  if (options_.empty()) {
    return std::nullopt;
  }
  using Kind = ConfigEdit::Kind;
  std::vector<ConfigEdit> out;
  for (const auto& [option, value] : options_) {
    const auto equals = value.find('=');
    if (option == "--env") {
      // The value as the stage has it: buildah would expand the escaped one.
      const std::string name = value.substr(0, equals);
      const std::string* current = config.env.find(name);
      // An env option without '=', or one missing from the config, cannot be written as an edit.
      if (equals == std::string::npos || current == nullptr) {
        return std::nullopt;
      }
      out.push_back({Kind::env, name, *current, {}});
    } else if (option == "--label" && equals != std::string::npos) {
      out.push_back(
          {Kind::label, value.substr(0, equals), value.substr(equals + 1), {}});
    } else if (option == "--port" && !value.empty() && value.front() != '-' &&
               !value.ends_with('-')) {
      // A port that starts or ends with '-' is left to buildah. Like any other pair with no edit,
      // it makes the whole batch return nullopt.
      out.push_back({Kind::port, value, "", {}});
    } else if (option == "--cmd") {
      auto words = cmd_words(value);
      if (!words) {
        return std::nullopt;
      }
      out.push_back({Kind::cmd, "", "", std::move(*words)});
    } else if (option == "--workingdir") {
      out.push_back({Kind::workdir, "", value, {}});
    } else if (option == "--user") {
      out.push_back({Kind::user, "", value, {}});
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace orvane_builder::image_build
