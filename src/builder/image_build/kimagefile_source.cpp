#include "builder/image_build/kimagefile_source.hpp"

#include <chrono>
#include <map>
#include <vector>

#include "builder/image_build/image_builder.hpp"
#include "builder/image_build/source.hpp"
#include "builder/file_io.hpp"
#include "builder/kimage/converter.hpp"
#include "builder/kimage/validate.hpp"
#include "builder/log.hpp"
#include "builder/templates/runtime.hpp"
#include "builder/text.hpp"

namespace orvane_builder::image_build {
namespace {

namespace fs = std::filesystem;

// The KImagefiles being loaded on this thread, outermost first. Nested builds
// run on the thread of the build that asked for them, so this is the chain
// of directives that led here; meeting a file again means the directives
// form a cycle that would otherwise recurse without end.
thread_local std::vector<fs::path> t_loading;

class LoadingGuard {
 public:
  explicit LoadingGuard(fs::path path) { t_loading.push_back(std::move(path)); }
  ~LoadingGuard() { t_loading.pop_back(); }
  LoadingGuard(const LoadingGuard&) = delete;
  LoadingGuard& operator=(const LoadingGuard&) = delete;
};

fs::path identity(const fs::path& path) {
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  if (!ec) {
    return canonical;
  }
  auto absolute = fs::absolute(path, ec);
  return ec ? path.lexically_normal() : absolute.lexically_normal();
}

std::string cycle_text(const fs::path& again) {
  std::string chain;
  for (const auto& path : t_loading) {
    chain += path.string() + " -> ";
  }
  return chain + again.string();
}

std::uint64_t unix_seconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

}  // namespace

Result<NestedImage> nested_build(
    const fs::path& context, const kimage::KBuildContext& directive,
    std::string_view directive_name,
    const std::shared_ptr<buildah::CommandRunner>& runner) {
  const std::string name(directive_name);
  const auto* full = std::get_if<kimage::KBuildContext::Full>(&directive.value);
  fs::path nested = context;
  if (full == nullptr) {
    nested /= std::get<kimage::KBuildContext::Path>(directive.value).path;
  } else if (full->workdir) {
    nested /= *full->workdir;
  }
  if (!path_exists(nested)) {
    return fail(ContextRead{
        nested.string(),
        OsError::not_found(
            "build context directory not found for build directive in '" +
            name + "'")});
  }
  log::info(log::kBuilder, "Building nested image for '" + name +
                               "' from context: " + nested.string());

  // Image names must be lower case; stage names need not be.
  const std::string image_name = "orvane-build-dep-" +
                                 text::to_lower_ascii(name) + ":" +
                                 std::to_string(unix_seconds());
  // The parent's executor: the same buildah, storage options and
  // cancellation, so an interrupt stops the nested build too.
  ORVANE_TRY_ASSIGN(auto created, ImageBuilder::with_executor(nested, runner));
  ImageBuilder builder = std::move(created).tag(image_name);
  if (full != nullptr) {
    if (full->file) {
      builder = std::move(builder).file(nested / *full->file);
    }
    builder = std::move(builder).build_args(full->args);
  }
  ORVANE_TRY_ASSIGN(auto built, std::move(builder).build());
  log::info(log::kBuilder,
            "Nested build for '" + name + "' completed: " + built.image_id);
  return NestedImage{image_name, built.image_id};
}

Result<dockerfile::Dockerfile> load_kimagefile(
    const BuildSettings& settings,
    const std::shared_ptr<buildah::CommandRunner>& runner,
    const fs::path& path) {
  auto text = read_text_file(path);
  if (!text) {
    return fail(ContextRead{path.string(), std::move(text).error()});
  }
  const fs::path self = identity(path);
  for (const auto& loading : t_loading) {
    if (loading == self) {
      return fail(KImagefileValidation{"build directives form a cycle: " +
                                       cycle_text(self)});
    }
  }
  LoadingGuard guard(self);

  ORVANE_TRY_ASSIGN(auto parsed, kimage::parse_kimagefile(*text));
  if (parsed.runtime) {
    const auto runtime = templates::from_name(*parsed.runtime);
    if (!runtime) {
      return fail(KImagefileValidation{"unknown runtime '" + *parsed.runtime +
                                       "' in KImagefile"});
    }
    return dockerfile::Dockerfile::parse(templates::template_text(*runtime));
  }
  if (parsed.wasm) {
    return fail(InvalidInstruction{
        "KImagefile",
        "WASM builds use `orvane wasm build`, not `orvane build`"});
  }

  // One after another, top level first, then the stages in file order. The
  // parent builds on the nested image's identifier rather than its name:
  // names carry only whole seconds, so two builds running at once may commit
  // the same name, and the later commit would take it over.
  kimage::KImage image = std::move(parsed);
  std::map<std::string, std::string, std::less<>> names;  // ID → name
  if (image.build) {
    ORVANE_TRY_ASSIGN(auto nested, nested_build(settings.context, *image.build,
                                                "toplevel", runner));
    image.base = nested.image_id;
    names[nested.image_id] = nested.name;
    image.build.reset();
  }
  if (image.stages) {
    for (auto& [name, stage] : *image.stages) {
      if (!stage.build) {
        continue;
      }
      ORVANE_TRY_ASSIGN(auto nested, nested_build(settings.context,
                                                  *stage.build, name, runner));
      stage.base = nested.image_id;
      names[nested.image_id] = nested.name;
      stage.build.reset();
    }
  }
  ORVANE_TRY_ASSIGN(auto converted, kimage::kimage_to_dockerfile(image));
  // Headings name the nested image rather than a 64-character ID.
  for (auto& stage : converted.stages) {
    const auto found = names.find(stage.base_image.to_string());
    if (found != names.end()) {
      stage.shown_base = found->second;
    }
  }
  return converted;
}

}  // namespace orvane_builder::image_build
