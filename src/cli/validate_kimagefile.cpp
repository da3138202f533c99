#include "cli/validate_kimagefile.hpp"

#include "builder/kimage/validate.hpp"
#include "builder/text.hpp"

namespace orvane_build {

namespace kimage = orvane_builder::kimage;
using orvane_builder::text::printable;

CommandResult validate_kimagefile(const ValidateArgs& args,
                                  const std::string& text, Io io) {
  const auto image = kimage::parse_kimagefile(text);
  if (!image) {
    io.err << "Invalid KImagefile: " << printable(args.path) << "\n"
           << "Error: " << printable(image.error().display()) << "\n";
    return fail(Failure("Validation failed"));
  }
  io.out << "Valid KImagefile: " << printable(args.path) << "\n";
  if (image->runtime) {
    io.out << "  Mode: runtime template (" << printable(*image->runtime)
           << ")\n";
  } else if (image->stages) {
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
