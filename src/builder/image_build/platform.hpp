#pragma once

// The platform a build runs on and builds for: the host's, the only one a
// build without network can really make. It fills the predefined build
// arguments (TARGETPLATFORM, TARGETOS, TARGETARCH, TARGETVARIANT and their
// BUILD* twins) with the values buildah bud gives them.

#include <optional>
#include <string>
#include <string_view>

namespace orvane_builder::image_build {

struct Platform {
  std::string os;
  std::string arch;
  std::string variant;  // empty for most architectures

  // os/arch, or os/arch/variant.
  std::string text() const;
};

// The host's platform, with the machine name in OCI spelling (x86_64 is
// amd64, aarch64 arm64, armv7l arm with variant v7).
Platform host_platform();
Platform platform_of_machine(std::string_view machine);

// The value of a predefined platform argument; nullopt for other names.
std::optional<std::string> predefined_platform_arg(std::string_view name);

}  // namespace orvane_builder::image_build
