#pragma once

// The platform a build runs on (the host's) and builds for (the host's, or
// the one --platform names). They fill the predefined build arguments
// (TARGETPLATFORM, TARGETOS, TARGETARCH, TARGETVARIANT and their BUILD*
// twins) with the values buildah bud gives them.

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

  friend bool operator==(const Platform&, const Platform&) = default;
};

// The host's platform, with the machine name in OCI spelling (x86_64 is
// amd64, aarch64 arm64, armv7l arm with variant v7).
Platform host_platform();
Platform platform_of_machine(std::string_view machine);

// "os/arch" or "os/arch/variant", each part non-empty lower-case letters,
// digits, '_', '.' or '-'; nullopt for anything else.
std::optional<Platform> parse_platform(std::string_view text);
// Whether `wanted` (os/arch[/variant], any spelling parse_platform accepts)
// is the host's platform; a variant left out matches the host's.
bool host_builds(std::string_view wanted);

// The value of a predefined platform argument; nullopt for other names.
// The TARGET ones name `target` when the build is for another platform
// (--platform), the BUILD ones always the host.
std::optional<std::string> predefined_platform_arg(
    std::string_view name, const std::optional<Platform>& target = {});
// Whether an image built for `image` serves `wanted`: same os and
// architecture, and the variant when `wanted` names one.
bool platform_serves(const Platform& image, const Platform& wanted);

}  // namespace orvane_builder::image_build
