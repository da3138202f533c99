/*
 * Resolves the values of Dockerfile ARG declarations and finds --build-arg names nothing declares.
 * ArgScope::global declares the global ARGs with nothing to inherit; a stage's scope later calls
 * declare with that global scope.
 */
#include "builder/image_build/arg_scope.hpp"

#include <algorithm>

#include "builder/image_build/platform.hpp"
#include "builder/image_build/variables.hpp"

namespace orvane_builder::image_build {

Result<ArgScope> ArgScope::global(
    const std::vector<dockerfile::ArgInstruction>& args,
    const StringMap& build_args, char escape, std::optional<Platform> target) {
  ArgScope scope;
  scope.target_ = std::move(target);
  // The globals passed to each global ARG are empty, so a global ARG inherits nothing.
  const ArgScope none;
  for (const auto& arg : args) {
    // A snapshot of the values so far: each default expands against only the ARGs declared before
    // it.
    const StringMap variables = scope.values_;
    ORVANE_TRY_VOID(scope.declare(arg, build_args, none, variables, escape));
  }
  return scope;
}

bool is_proxy_arg(std::string_view name) {
  for (const std::string_view proxy :
       {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "FTP_PROXY",
        "ftp_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy"}) {
    if (name == proxy) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> unconsumed_build_args(
    const dockerfile::Dockerfile& file, const StringMap& build_args,
    const std::vector<bool>& built) {
  std::vector<std::string> declared;
  for (const auto& arg : file.global_args) {
    declared.push_back(arg.name);
  }
  // Only indices in both built and stages are looked at; a stage without an entry in built counts
  // as not built.
  for (std::size_t i = 0; i < built.size() && i < file.stages.size(); ++i) {
    if (!built[i]) {
      continue;
    }
    for (const auto& instruction : file.stages[i].instructions) {
      if (const auto* arg = instruction.get_if<dockerfile::ArgInstruction>()) {
        declared.push_back(arg->name);
      }
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : build_args) {
    if (!is_proxy_arg(name) &&
        std::find(declared.begin(), declared.end(), name) == declared.end()) {
      out.push_back(name);
    }
  }
  return out;
}

Result<void> ArgScope::declare(const dockerfile::ArgInstruction& arg,
                               const StringMap& build_args,
                               const ArgScope& globals,
                               const StringMap& variables, char escape) {
  // Precedence: the --build-arg value, then the ARG's default, then the global value of that name,
  // then a predefined platform argument.
  if (const std::string* given = build_args.find(arg.name)) {
    values_.set(arg.name, *given);
    return {};
  }
  if (arg.default_value) {
    ORVANE_TRY_ASSIGN(auto expanded, expand_word(*arg.default_value, variables,
                                                 escape, WordSyntax::unquoted));
    values_.set(arg.name, std::move(expanded));
    return {};
  }
  if (const std::string* inherited = globals.values_.find(arg.name)) {
    values_.set(arg.name, *inherited);
    return {};
  }
  if (auto platform = predefined_platform_arg(
          arg.name, target_ ? target_ : globals.target_)) {
    values_.set(arg.name, std::move(*platform));
    return {};
  }
  // Erasing also drops a value left by an earlier ARG of the same name in this scope.
  values_.erase(arg.name);  // declared without a value
  return {};
}

}  // namespace orvane_builder::image_build
