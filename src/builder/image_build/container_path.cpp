/*
 * Turns a WORKDIR argument into an absolute working directory, keeping absolute requests and
 * joining relative ones onto the current directory.
 */
#include "builder/image_build/container_path.hpp"

namespace orvane_builder::image_build {

std::string resolve_workdir(std::string_view current,
                            std::string_view requested) {
  if (!requested.empty() && requested.front() == '/') {
    return std::string(requested);
  }
  const std::string base = current.empty() ? "/" : std::string(current);
  // For example, current "/app" and requested "src" join to "/app/src" before cleaning.
  return clean_path(base + "/" + std::string(requested));
}

}  // namespace orvane_builder::image_build
