#include "builder/kimage/file_kind.hpp"

#include <array>

#include "builder/text.hpp"

namespace orvane_builder::kimage {

bool is_kimagefile_path(std::string_view path) {
  // Final component, as std::path::file_name would give it: trailing
  // slashes and "." components do not count, ".." has no file name.
  while (path.size() > 1 && path.back() == '/') {
    path.remove_suffix(1);
  }
  while (path.ends_with("/.")) {
    path.remove_suffix(2);
  }
  const std::size_t slash = path.rfind('/');
  const std::string_view name =
      slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    return false;
  }
  if (name.find("KImagefile") != std::string_view::npos) {
    return true;
  }
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) {
    return false;
  }
  const std::string_view ext = name.substr(dot + 1);
  return ext == "yaml" || ext == "yml";
}

bool looks_like_kimagefile(std::string_view content) {
  const std::string_view rest = text::trim_start_unicode(content);
  constexpr std::array<std::string_view, 5> kKeys = {
      "version:", "runtime:", "base:", "stages:", "wasm:"};
  for (const auto key : kKeys) {
    if (rest.starts_with(key)) {
      return true;
    }
  }
  return false;
}

bool looks_like_pipeline(std::string_view content) {
  // The manifest's one required key, at the top level: at the start of a
  // line, not indented. No Dockerfile or KImagefile has such a line.
  std::size_t start = 0;
  while (start < content.size()) {
    const std::size_t end = content.find('\n', start);
    const std::string_view line = content.substr(
        start, end == std::string_view::npos ? std::string_view::npos
                                             : end - start);
    if (line.starts_with("images:")) {
      return true;
    }
    if (end == std::string_view::npos) {
      break;
    }
    start = end + 1;
  }
  return false;
}

}  // namespace orvane_builder::kimage
