/*
 * Implements the validate command. It turns the argument into a file: a directory means its
 * KImagefile if one exists, otherwise its context Dockerfile. It then reads that file and hands
 * the text to the pipeline, KImagefile or Dockerfile checker, tried in that order. Each checker
 * writes a readable report and, with `json`, a JSON document to out. Invalid input returns the
 * failure "Validation failed". error_line gives the JSON error its line number, taken from the
 * error's place or from a message that ends in a YAML-style position.
 */
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "builder/dockerfile/instruction.hpp"
#include "builder/dockerfile/json.hpp"
#include "builder/file_io.hpp"
#include "builder/kimage/file_kind.hpp"
#include "builder/image_build/source.hpp"
#include "builder/pipeline/manifest.hpp"
#include "builder/pipeline/waves.hpp"
#include "builder/text.hpp"
#include "cli/commands.hpp"
#include "cli/validate_kimagefile.hpp"

namespace orvane_build {
namespace {

namespace df = orvane_builder::dockerfile;
using orvane_builder::kimage::is_kimagefile_path;
using orvane_builder::kimage::looks_like_kimagefile;
using orvane_builder::kimage::looks_like_pipeline;
namespace pl = orvane_builder::pipeline;
using orvane_builder::BuildError;
using orvane_builder::text::printable;
using Json = nlohmann::ordered_json;

std::string dump(const Json& doc) {
  // ordered_json keeps insertion order, so "valid" comes first. The replace handler substitutes
  // invalid UTF-8 instead of throwing during the dump.
  return doc.dump(2, ' ', false, Json::error_handler_t::replace);
}

CommandResult invalid(const ValidateArgs& args, std::string_view kind,
                      const std::string& path, const std::string& message,
                      std::optional<std::size_t> line, Io io) {
  // Without `json` nothing is written here; callers write the readable error to err themselves.
  if (args.json) {
    Json doc;
    doc["valid"] = false;
    // An empty kind becomes JSON null. The file-not-found and read-failure paths use it because no
    // kind is known yet.
    doc["kind"] = kind.empty() ? Json(nullptr) : Json(std::string(kind));
    doc["file"] = printable(path);
    doc["error"] = {{"message", printable(message)},
                    {"line", line ? Json(*line) : Json(nullptr)}};
    io.out << dump(doc) << "\n";
  }
  return fail(Failure("Validation failed"));
}

CommandResult validate_dockerfile(const ValidateArgs& args,
                                  const std::string& path,
                                  const std::string& text, Io io) {
  // No image history here: a huge file costs less without the lines' texts.
  const auto parsed =
      df::Dockerfile::parse(text, df::Dockerfile::LineText::dropped);
  if (!parsed) {
    // Attaches the file path to the parse error, so the displayed message names the file.
    const BuildError error = BuildError(parsed.error()).at(path, 0);
    io.err << "Invalid Dockerfile: " << printable(path) << "\n"
           << "Error: " << printable(error.display()) << "\n";
    return invalid(args, "dockerfile", path, error.display(),
                   error_line(error), io);
  }
  if (args.json) {
    // The model's document, two-space indented, with the verdict first.
    const std::string model = df::to_json(*parsed);
    // substr(2) drops the opening "{\n" of the model's JSON. The model's fields then continue the
    // object opened here after "valid" and "kind". This relies on to_json's output starting with
    // those two characters.
    io.out << "{\n  \"valid\": true,\n  \"kind\": \"dockerfile\",\n"
           << std::string_view(model).substr(2) << "\n";
    return {};
  }
  io.out << "Valid Dockerfile: " << printable(path) << "\n"
         << "  Stages: " << parsed->stages.size() << "\n";
  for (const auto& stage : parsed->stages) {
    // A stage without a name is shown as "(unnamed)".
    io.out << "    [" << stage.index << "] "
           << printable(stage.name.value_or("(unnamed)")) << " - FROM "
           << printable(stage.base_image.to_string()) << " ("
           << stage.instructions.size() << " instructions)\n";
  }
  return {};
}

// A pipeline manifest is checked as `pipeline` would before building:
// readable, every dependency known, no cycle.
CommandResult validate_pipeline(const ValidateArgs& args,
                                const std::string& path,
                                const std::string& text, Io io) {
  auto pipeline = pl::parse_pipeline(text);
  std::optional<std::vector<pl::Wave>> waves;
  std::optional<BuildError> error;
  // A parse error stops wave computation. After this chain, exactly one of `error` and `waves`
  // holds a value.
  if (!pipeline) {
    error = pipeline.error();
  } else if (auto computed = pl::compute_waves(*pipeline); !computed) {
    error = computed.error();
  } else {
    waves = std::move(*computed);
  }
  if (error) {
    io.err << "Invalid pipeline: " << printable(path) << "\n"
           << "Error: " << printable(error->display()) << "\n";
    return invalid(args, "pipeline", path, error->display(), error_line(*error),
                   io);
  }
  if (args.json) {
    Json doc;
    doc["valid"] = true;
    doc["kind"] = "pipeline";
    doc["file"] = printable(path);
    doc["waves"] = Json::array();
    for (const auto& wave : *waves) {
      Json names = Json::array();
      for (const auto& name : wave) {
        names.push_back(printable(name));
      }
      doc["waves"].push_back(std::move(names));
    }
    io.out << dump(doc) << "\n";
    return {};
  }
  io.out << "Valid pipeline: " << printable(path) << "\n"
         << "  Images: " << pipeline->images.size() << "\n";
  // Waves are numbered from 1 in the text report.
  for (std::size_t i = 0; i < waves->size(); ++i) {
    io.out << "    wave " << i + 1 << ":";
    for (const auto& name : (*waves)[i]) {
      io.out << " " << printable(name);
    }
    io.out << "\n";
  }
  return {};
}

// The file a build of directory `dir` would read.
std::string file_in(const std::filesystem::path& dir) {
  // When a directory has both files, the KImagefile wins over the Dockerfile.
  const auto kimagefile = dir / "KImagefile";
  if (orvane_builder::path_exists(kimagefile)) {
    return kimagefile.string();
  }
  return orvane_builder::image_build::context_dockerfile(dir).string();
}

}  // namespace

std::optional<std::size_t> error_line(const BuildError& error) {
  if (const auto place = error.place()) {
    return place->line;
  }
  // YAML readers end their messages with "at line L column C".
  const std::string text = error.display();
  const std::size_t at = text.rfind(" at line ");
  if (at != std::string::npos) {
    std::uint64_t line = 0;
    const std::size_t start = at + 9;
    const std::size_t end = text.find(' ', start);
    if (orvane_builder::text::parse_unsigned(
            std::string_view(text).substr(start, end - start), SIZE_MAX,
            line)) {
      return static_cast<std::size_t>(line);
    }
  }
  return std::nullopt;
}

CommandResult run_validate(const ValidateArgs& args, Io io) {
  std::error_code ec;
  // The error_code overload means a failed check counts as "not a directory" instead of throwing.
  const std::string path = std::filesystem::is_directory(args.path, ec)
                               ? file_in(args.path)
                               : args.path;
  if (!orvane_builder::path_exists(path)) {
    const std::string message = "File not found: " + path;
    // In JSON mode the same missing-file message is also written as a document with a null kind.
    // invalid's generic result is discarded so the specific message is returned.
    if (args.json) {
      (void)invalid(args, "", path, message, std::nullopt, io);
    }
    return fail(Failure(message));
  }
  const auto text = orvane_builder::read_text_file(path);
  if (!text) {
    auto failure = Failure::from_os("Failed to read " + path, text.error());
    if (args.json) {
      (void)invalid(args, "", path, failure.render(), std::nullopt, io);
    }
    return fail(std::move(failure));
  }
  // Pipeline detection comes first, so pipeline content is never checked as a KImagefile even when
  // it sits in a file with a KImagefile name.
  if (looks_like_pipeline(*text)) {
    return validate_pipeline(args, path, *text, io);
  }
  if (is_kimagefile_path(path) || looks_like_kimagefile(*text)) {
    return validate_kimagefile(args, path, *text, io);
  }
  return validate_dockerfile(args, path, *text, io);
}

}  // namespace orvane_build
