// `completion` and `schema`: texts made from the program's own tables.

#include "builder/kimage/json_schema.hpp"
#include "cli/commands.hpp"
#include "cli/docs/completion.hpp"

namespace orvane_build {

// An empty script means the shell is not one of bash, zsh or fish.
CommandResult run_completion(const CompletionArgs& args, Io io) {
  const std::string script = completion_script(describe_command_line(), args.shell);
  if (script.empty()) {
    return std::unexpected(Failure("Unknown shell: " + args.shell));
  }
  io.out << script;
  return {};
}

// Only the document kinds "kimagefile" and "pipeline" are known; any other value fails.
CommandResult run_schema(const SchemaArgs& args, Io io) {
  if (args.document == "kimagefile") {
    io.out << orvane_builder::kimage::kimagefile_schema();
    return {};
  }
  if (args.document == "pipeline") {
    io.out << orvane_builder::pipeline::manifest_schema();
    return {};
  }
  return std::unexpected(Failure("Unknown document kind: " + args.document));
}

}  // namespace orvane_build
