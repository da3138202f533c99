/*
 * Chooses the build source from BuildSettings, parses it into the Dockerfile model, and names that
 * source for error messages. load_source and dockerfile_path follow the same order of choices, so
 * dockerfile_path reports the file that load_source would read, or nothing when the source is not
 * such a file. source_name builds on dockerfile_path. parse_named stamps each reader error with
 * that name, so the name is worked out only when parsing fails.
 */
#include "builder/image_build/source.hpp"

#include <system_error>

#include "builder/file_io.hpp"
#include "builder/log.hpp"

namespace orvane_builder::image_build {

namespace {

// A reader error names the file it is in.
Result<dockerfile::Dockerfile> parse_named(std::string_view text,
                                           const BuildSettings& settings) {
  auto parsed = dockerfile::Dockerfile::parse(text);
  if (!parsed) {
    // The error gets the source name with 0 as its position; source_name recomputes the name from
    // settings and may touch the filesystem.
    return fail(std::move(parsed).error().at(source_name(settings), 0));
  }
  return parsed;
}

}  // namespace

std::string source_name(const BuildSettings& settings) {
  const auto path = dockerfile_path(settings);
  if (!path) {
    return "Dockerfile";
  }
  std::error_code file_error;
  std::error_code context_error;
  // Both paths go through weakly_canonical with error_code overloads, which do not throw;
  // comparing resolved forms keeps symlinks or ".." in either path from hiding that the file is
  // inside the context.
  const auto file = std::filesystem::weakly_canonical(*path, file_error);
  const auto context =
      std::filesystem::weakly_canonical(settings.context, context_error);
  if (!file_error && !context_error) {
    const auto inside = file.lexically_relative(context);
    // Empty means lexically_relative found no relation; a leading ".." means outside the context.
    // Example: context /src and file /src/sub/Dockerfile give "sub/Dockerfile"; file /tmp/Df gives
    // "../tmp/Df", so the base name "Df" is used instead.
    if (!inside.empty() && *inside.begin() != "..") {
      return inside.generic_string();
    }
  }
  return path->filename().string();
}

Result<dockerfile::Dockerfile> load_source(
    const BuildSettings& settings,
    const std::shared_ptr<buildah::CommandRunner>& runner) {
  // Keep this order in step with dockerfile_path and source_name, or error places would name a
  // file other than the one read.
  if (settings.runtime) {
    log::debug(log::kBuilder,
               "Using runtime template: " +
                   std::string(templates::info(*settings.runtime).name));
    return parse_named(templates::template_text(*settings.runtime), settings);
  }
  if (settings.kimagefile) {
    log::debug(log::kBuilder,
               "Reading KImagefile: " + settings.kimagefile->string());
    return load_kimagefile(settings, runner, *settings.kimagefile);
  }
  if (settings.dockerfile_text) {
    log::debug(log::kBuilder, "Reading Dockerfile from standard input");
    return parse_named(*settings.dockerfile_text, settings);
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
    // A missing or unreadable file is reported as ContextRead with its path, not as a reader
    // error.
    return fail(ContextRead{path.string(), std::move(text).error()});
  }
  return parse_named(*text, settings);
}

std::optional<std::filesystem::path> dockerfile_path(
    const BuildSettings& settings) {
  // These sources are not read from a file path, so no path is reported.
  if (settings.runtime || settings.kimagefile || settings.dockerfile_text) {
    return std::nullopt;
  }
  if (settings.dockerfile) {
    return settings.dockerfile;
  }
  // Without -f, a KImagefile in the context wins over the context's Dockerfile, as in load_source.
  if (path_exists(settings.context / "KImagefile")) {
    return std::nullopt;
  }
  return context_dockerfile(settings.context);
}

std::filesystem::path context_dockerfile(const std::filesystem::path& context) {
  auto dockerfile = context / "Dockerfile";
  // Example: a context with only a Containerfile gives that file; with neither file the Dockerfile
  // path comes back, so the later read fails naming Dockerfile.
  if (!path_exists(dockerfile)) {
    auto containerfile = context / "Containerfile";
    if (path_exists(containerfile)) {
      return containerfile;
    }
  }
  return dockerfile;
}

}  // namespace orvane_builder::image_build
