/*
 * Expands stage names that hold '$' with the global ARGs and build args, then checks each result
 * for validity and against the other stage names, ignoring case. The stages are rewritten in place
 * one by one, so a failure leaves the earlier ones expanded. When no name holds '$', the ARG scope
 * is never built.
 */
#include "builder/image_build/stage_names.hpp"

#include "builder/image_build/arg_scope.hpp"
#include "builder/image_build/variables.hpp"
#include "builder/text.hpp"

namespace orvane_builder::image_build {

Result<void> expand_stage_names(dockerfile::Dockerfile& file,
                                const StringMap& build_args) {
  bool any = false;
  for (const auto& stage : file.stages) {
    any = any || (stage.name && stage.name->find('$') != std::string::npos);
  }
  if (!any) {
    return {};
  }
  ORVANE_TRY_ASSIGN(
      const ArgScope globals,
      ArgScope::global(file.global_args, build_args, file.escape));
  for (std::size_t i = 0; i < file.stages.size(); ++i) {
    auto& stage = file.stages[i];
    if (!stage.name || stage.name->find('$') == std::string::npos) {
      continue;
    }
    ORVANE_TRY_ASSIGN(std::string name,
                      expand_word(*stage.name, globals.values(), file.escape));
    if (!dockerfile::is_valid_stage_name(name)) {
      return fail(InvalidInstruction{
          "FROM", "Invalid name for build stage: '" + name +
                      "', name can't start with a number or contain symbols"});
    }
    // Other names are compared as they stand: earlier stages already expanded, later ones still
    // unexpanded.
    for (std::size_t j = 0; j < file.stages.size(); ++j) {
      const auto& other = file.stages[j];
      if (j != i && other.name &&
          text::to_lower_ascii(*other.name) == text::to_lower_ascii(name)) {
        return fail(
            InvalidInstruction{"FROM", "duplicate stage name '" + name + "'"});
      }
    }
    // Set only after both checks pass.
    stage.name = std::move(name);
  }
  return {};
}

}  // namespace orvane_builder::image_build
