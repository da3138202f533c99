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

// "os/arch" or "os/arch/variant", each part non-empty lower-case letters,
// digits, '_', '.' or '-'; nullopt for anything else.
std::optional<Platform> parse_platform(std::string_view text);
// Whether a build here makes `wanted` (os/arch[/variant], any spelling
// parse_platform accepts): only the host's platform can be built without
// network. A variant left out matches the host's.
bool host_builds(std::string_view wanted);
// The refusal of `wanted` when the host cannot build it.
std::string platform_refusal(std::string_view wanted);

// The value of a predefined platform argument; nullopt for other names.
std::optional<std::string> predefined_platform_arg(std::string_view name);

}  // namespace orvane_builder::image_build
