#pragma once

// The part of an image's configuration that later instructions depend on:
// variables for expansion and RUN, the working directory WORKDIR builds on,
// the user that owns new working directories, and the shell of shell-form
// RUN steps.

#include <string>
#include <string_view>
#include <vector>

#include "builder/error.hpp"
#include "builder/string_map.hpp"

namespace orvane_builder::image_build {

inline constexpr std::string_view kDefaultPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

struct ImageConfig {
  StringMap env;
  std::string workdir;             // empty: none set
  std::string user;                // empty: none set
  std::vector<std::string> shell;  // empty: the default /bin/sh -c
  // The image's volumes, which buildah run mounts in its containers.
  std::vector<std::string> volumes{};

  // The configuration in `buildah inspect` output (of an image or a
  // container): Env, WorkingDir, User and Volumes of the OCI config,
  // Shell of the Docker one. Fails with InvalidInstruction("FROM", …) for text that is
  // not such a document.
  static Result<ImageConfig> from_inspect_json(std::string_view json);

  friend bool operator==(const ImageConfig&, const ImageConfig&) = default;
};

}  // namespace orvane_builder::image_build
