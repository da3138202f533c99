#pragma once

// What an ImageBuilder was told to build, and how.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "builder/string_map.hpp"
#include "builder/templates/runtime.hpp"

namespace orvane_builder::image_build {

struct BuildSettings {
  std::filesystem::path context;  // as given; relative paths resolve against it
  std::vector<std::string> tags;  // the first also names the final commit
  std::optional<std::filesystem::path> dockerfile;
  std::optional<std::filesystem::path> kimagefile;
  // The Dockerfile itself, as read from standard input (-f -).
  std::optional<std::string> dockerfile_text;
  std::optional<std::string> target;  // stage name or index to stop at
  std::optional<std::string> format;  // handed to buildah commit
  StringMap build_args;
  bool no_cache = false;
  bool push = false;
  // Registry repositories (REGISTRY/REPO) where steps missing from the
  // local cache are looked up, in order; tags are cache keys.
  std::vector<std::string> cache_from;
  // Where the cache entries a build makes are pushed.
  std::optional<std::string> cache_to;
  std::optional<templates::Runtime> runtime;
};

}  // namespace orvane_builder::image_build
