/*
 * Checks KImagefile text and reports the result as readable text or, with `json`, as an ordered
 * JSON document. A parse failure goes to err, plus a JSON error document when asked, and returns
 * "Validation failed". On success a single mode is chosen by testing fields in a fixed order:
 * runtime, stages, base, build, then wasm, and "empty" when none is set.
 */
#include "cli/validate_kimagefile.hpp"

#include <nlohmann/json.hpp>

#include "builder/kimage/validate.hpp"
#include "builder/text.hpp"

namespace orvane_build {

namespace kimage = orvane_builder::kimage;
using orvane_builder::text::printable;
using Json = nlohmann::ordered_json;

CommandResult validate_kimagefile(const ValidateArgs& args,
                                  const std::string& path,
                                  const std::string& text, Io io) {
  const auto image = kimage::parse_kimagefile(text);
  if (!image) {
    const std::string message = image.error().display();
    io.err << "Invalid KImagefile: " << printable(path) << "\n"
           << "Error: " << printable(message) << "\n";
    if (args.json) {
      // Uses the same line extraction as the other validators, so a missing position becomes JSON
      // null.
      const auto line = error_line(image.error());
      Json doc;
      doc["valid"] = false;
      doc["kind"] = "kimagefile";
      doc["file"] = printable(path);
      doc["error"] = {{"message", printable(message)},
                      {"line", line ? Json(*line) : Json(nullptr)}};
      // The replace handler keeps invalid UTF-8 in a message from making the dump throw.
      io.out << doc.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
    }
    return fail(Failure("Validation failed"));
  }
  // The first field set decides the mode. For example, a file with both a runtime and a base is
  // reported as "runtime".
  std::string mode = "empty";
  // Filled only in stages mode; in every other mode the JSON has an empty "stages" array.
  Json stages = Json::array();
  if (image->runtime) {
    mode = "runtime";
  } else if (image->stages) {
    mode = "stages";
    for (const auto& [name, stage] : *image->stages) {
      stages.push_back({{"name", printable(name)},
                        {"base", printable(stage.base.value_or("scratch"))},
                        {"steps", stage.steps.size()}});
    }
  } else if (image->base) {
    mode = "base";
  } else if (image->build) {
    mode = "build";
  } else if (image->wasm) {
    mode = "wasm";
  }
  if (args.json) {
    Json doc;
    doc["valid"] = true;
    doc["kind"] = "kimagefile";
    doc["file"] = printable(path);
    doc["mode"] = mode;
    doc["runtime"] =
        image->runtime ? Json(printable(*image->runtime)) : Json(nullptr);
    doc["base"] = image->base ? Json(printable(*image->base)) : Json(nullptr);
    // "steps" counts the top-level steps in every mode, even when the image is built from stages
    // or a runtime template.
    doc["steps"] = image->steps.size();
    doc["stages"] = std::move(stages);
    io.out << doc.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
    return {};
  }
  io.out << "Valid KImagefile: " << printable(path) << "\n";
  if (image->runtime) {
    io.out << "  Mode: runtime template (" << printable(*image->runtime)
           << ")\n";
  } else if (image->stages) {
    // Stages are listed in the order the stages container iterates them, the same order the JSON
    // uses.
    io.out << "  Mode: multi-stage (" << image->stages->size() << " stages)\n";
    for (const auto& [name, stage] : *image->stages) {
      io.out << "    [" << printable(name) << "] FROM "
             << printable(stage.base.value_or("scratch")) << " ("
             << stage.steps.size() << " steps)\n";
    }
  } else if (image->base) {
    io.out << "  Mode: single-stage (FROM " << printable(*image->base) << ")\n"
           << "  Steps: " << image->steps.size() << "\n";
  } else if (image->wasm) {
    io.out << "  Mode: WASM\n";
  } else {
    io.out << "  Mode: empty (no build instructions)\n";
  }
  return {};
}

}  // namespace orvane_build
