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
  if (settings.dockerfile_text) {
    log::debug(log::kBuilder, "Reading Dockerfile from standard input");
    return dockerfile::Dockerfile::parse(*settings.dockerfile_text);
  }
  // A Dockerfile named with -f is what the user asked for, even when the
  // context also holds a KImagefile.
  if (!settings.dockerfile) {
    const auto in_context = settings.context / "KImagefile";
    if (path_exists(in_context)) {
      log::debug(log::kBuilder,
                 "Found KImagefile in context: " + in_context.string());
      return load_kimagefile(settings, runner, in_context);
    }
  }
  const auto path =
      settings.dockerfile.value_or(context_dockerfile(settings.context));
  log::debug(log::kBuilder, "Reading Dockerfile: " + path.string());
  auto text = read_text_file(path);
  if (!text) {
    return fail(ContextRead{path.string(), std::move(text).error()});
  }
  return dockerfile::Dockerfile::parse(*text);
}

std::optional<std::filesystem::path> dockerfile_path(
    const BuildSettings& settings) {
  if (settings.runtime || settings.kimagefile || settings.dockerfile_text) {
    return std::nullopt;
  }
  if (settings.dockerfile) {
    return settings.dockerfile;
  }
  if (path_exists(settings.context / "KImagefile")) {
    return std::nullopt;
  }
  return context_dockerfile(settings.context);
}

std::filesystem::path context_dockerfile(const std::filesystem::path& context) {
  auto dockerfile = context / "Dockerfile";
  if (!path_exists(dockerfile)) {
    auto containerfile = context / "Containerfile";
    if (path_exists(containerfile)) {
      return containerfile;
    }
  }
  return dockerfile;
}

}  // namespace orvane_builder::image_build
