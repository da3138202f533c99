#pragma once

// What an ImageBuilder was told to build, and how.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "builder/image_build/output_export.hpp"
#include "builder/image_build/registry_access.hpp"
#include "builder/string_map.hpp"
#include "builder/templates/runtime.hpp"

namespace orvane_builder::image_build {

// When FROM and COPY --from images are pulled.
enum class PullPolicy {
  missing,  // only what local storage lacks
  always,
  never,    // local storage only
  newer,    // when the registry has a newer one
};

// A context named with --build-context: an image, or a directory (absolute,
// free of symbolic links) read like the main context.
struct NamedContext {
  bool image = false;
  std::string value;
  friend bool operator==(const NamedContext&, const NamedContext&) = default;
};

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
  // Secret values by id, for RUN --mount=type=secret; masked in all output.
  std::map<std::string, std::string> secrets;
  // SSH agent sockets by id, for RUN --mount=type=ssh.
  std::map<std::string, std::string> ssh_agents;
  // Added to the final image after the Dockerfile's own.
  StringMap labels;
  StringMap annotations;
  // Seconds since the epoch for every commit's dates (reproducible images).
  std::optional<std::int64_t> timestamp;
  // The network of RUN steps that do not choose one: none, host or private.
  std::optional<std::string> network;
  // Where the final image's files are written as well (--output).
  std::optional<OutputTarget> output;
  // How pulls and pushes reach registries.
  RegistrySettings registry;
  PullPolicy pull = PullPolicy::missing;
  // By name, for FROM, COPY --from and RUN --mount=from.
  std::map<std::string, NamedContext> named_contexts;
  // The platform to build for (os/arch[/variant]); nullopt: the host's.
  std::optional<std::string> platform;
  // How many stages may be built at once; 1 builds them one after another
  // in the Dockerfile's order.
  std::size_t jobs = 1;
};

}  // namespace orvane_builder::image_build
