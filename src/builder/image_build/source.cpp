#include "builder/image_build/source.hpp"

#include "builder/file_io.hpp"
#include "builder/log.hpp"

namespace orvane_builder::image_build {

Result<dockerfile::Dockerfile> load_source(
    const BuildSettings& settings,
    const std::shared_ptr<buildah::CommandRunner>& runner) {
  if (settings.runtime) {
    log::debug(log::kBuilder,
               "Using runtime template: " +
                   std::string(templates::info(*settings.runtime).name));
    return dockerfile::Dockerfile::parse(
        templates::template_text(*settings.runtime));
  }
  if (settings.kimagefile) {
    log::debug(log::kBuilder,
               "Reading KImagefile: " + settings.kimagefile->string());
    return load_kimagefile(settings, runner, *settings.kimagefile);
  }
  const auto in_context = settings.context / "KImagefile";
  if (path_exists(in_context)) {
    log::debug(log::kBuilder,
               "Found KImagefile in context: " + in_context.string());
    return load_kimagefile(settings, runner, in_context);
  }
  const auto path =
      settings.dockerfile.value_or(settings.context / "Dockerfile");
  log::debug(log::kBuilder, "Reading Dockerfile: " + path.string());
  auto text = read_text_file(path);
  if (!text) {
    return fail(ContextRead{path.string(), std::move(text).error()});
  }
  return dockerfile::Dockerfile::parse(*text);
}

}  // namespace orvane_builder::image_build
