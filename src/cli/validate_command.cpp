#include "builder/dockerfile/instruction.hpp"
#include "builder/dockerfile/json.hpp"
#include "builder/file_io.hpp"
#include "builder/kimage/file_kind.hpp"
#include "builder/text.hpp"
#include "cli/commands.hpp"
#include "cli/validate_kimagefile.hpp"

namespace orvane_build {
namespace {

namespace df = orvane_builder::dockerfile;
using orvane_builder::kimage::is_kimagefile_path;
using orvane_builder::kimage::looks_like_kimagefile;
using orvane_builder::text::printable;

CommandResult validate_dockerfile(const ValidateArgs& args,
                                  const std::string& text, Io io) {
  const auto parsed = df::Dockerfile::parse(text);
  if (!parsed) {
    io.err << "Invalid Dockerfile: " << printable(args.path) << "\n"
           << "Error: " << printable(parsed.error().display()) << "\n";
    return fail(Failure("Validation failed"));
  }
  if (args.json) {
    io.out << df::to_json(*parsed) << "\n";
    return {};
  }
  io.out << "Valid Dockerfile: " << printable(args.path) << "\n"
         << "  Stages: " << parsed->stages.size() << "\n";
  for (const auto& stage : parsed->stages) {
    io.out << "    [" << stage.index << "] "
           << printable(stage.name.value_or("(unnamed)")) << " - FROM "
           << printable(stage.base_image.to_string()) << " ("
           << stage.instructions.size() << " instructions)\n";
  }
  return {};
}

}  // namespace

CommandResult run_validate(const ValidateArgs& args, Io io) {
  if (!orvane_builder::path_exists(args.path)) {
    return fail(Failure("File not found: " + args.path));
  }
  const auto text = orvane_builder::read_text_file(args.path);
  if (!text) {
    return fail(Failure::from_os("Failed to read " + args.path, text.error()));
  }
  if (is_kimagefile_path(args.path) || looks_like_kimagefile(*text)) {
    return validate_kimagefile(args, *text, io);
  }
  return validate_dockerfile(args, *text, io);
}

}  // namespace orvane_build
