#include "builder/image_build/arg_scope.hpp"

#include "builder/image_build/platform.hpp"
#include "builder/image_build/variables.hpp"

namespace orvane_builder::image_build {

Result<ArgScope> ArgScope::global(
    const std::vector<dockerfile::ArgInstruction>& args,
    const StringMap& build_args, char escape) {
  ArgScope scope;
  const ArgScope none;
  for (const auto& arg : args) {
    const StringMap variables = scope.values_;
    ORVANE_TRY_VOID(scope.declare(arg, build_args, none, variables, escape));
  }
  return scope;
}

Result<void> ArgScope::declare(const dockerfile::ArgInstruction& arg,
                               const StringMap& build_args,
                               const ArgScope& globals,
                               const StringMap& variables, char escape) {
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
  if (auto platform = predefined_platform_arg(arg.name)) {
    values_.set(arg.name, std::move(*platform));
    return {};
  }
  values_.erase(arg.name);  // declared without a value
  return {};
}

}  // namespace orvane_builder::image_build
