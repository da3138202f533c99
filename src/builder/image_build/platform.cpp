/*
 * Maps uname machine names to os/arch/variant platforms, parses platform text, compares platforms
 * and answers the predefined BUILD* and TARGET* build arguments. host_platform always reports
 * linux.
 */
#include "builder/image_build/platform.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <vector>

namespace orvane_builder::image_build {

std::string Platform::text() const {
  return os + "/" + arch + (variant.empty() ? "" : "/" + variant);
}

// Known names are normalised, for example "x86_64" to amd64, and "armv7l" to arch arm with variant
// "v7" taken from the fifth character. Any other machine, such as "riscv64", is passed through
// unchanged as the arch.
Platform platform_of_machine(std::string_view machine) {
  Platform p{"linux", std::string(machine), ""};
  if (machine == "x86_64") {
    p.arch = "amd64";
  } else if (machine == "aarch64" || machine == "arm64") {
    p.arch = "arm64";
  } else if (machine == "i386" || machine == "i686") {
    p.arch = "386";
  } else if (machine.starts_with("armv") && machine.size() >= 5) {
    p.arch = "arm";
    p.variant = "v" + std::string(1, machine[4]);
  }
  return p;
}

Platform host_platform() {
  struct utsname names {};
  if (uname(&names) != 0) {
    // If uname fails, the host is taken to be linux/amd64.
    return platform_of_machine("x86_64");
  }
  return platform_of_machine(names.machine);
}

// Splits on every slash. "linux/arm/v7" gives three parts, while "linux/" yields an empty part and
// "" a single part, and both are refused. Only lowercase letters, digits, '_', '.' and '-' are
// allowed, so "Linux/amd64" is refused.
std::optional<Platform> parse_platform(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = text.find('/', start);
    parts.emplace_back(text.substr(start, slash - start));
    if (slash == std::string_view::npos) {
      break;
    }
    start = slash + 1;
  }
  if (parts.size() < 2 || parts.size() > 3) {
    return std::nullopt;
  }
  for (const auto& part : parts) {
    if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '_' || c == '.' || c == '-';
        })) {
      return std::nullopt;
    }
  }
  return Platform{parts[0], parts[1], parts.size() == 3 ? parts[2] : ""};
}

// Unparsable text gives false. A wanted platform without a variant matches the host whatever its
// variant.
bool host_builds(std::string_view wanted) {
  const auto platform = parse_platform(wanted);
  const Platform host = host_platform();
  return platform && platform->os == host.os && platform->arch == host.arch &&
         (platform->variant.empty() || platform->variant == host.variant);
}

// The image's variant matters only when a variant is wanted.
bool platform_serves(const Platform& image, const Platform& wanted) {
  return image.os == wanted.os && image.arch == wanted.arch &&
         (wanted.variant.empty() || image.variant == wanted.variant);
}

// For example, "TARGETARCH" drops its six-letter prefix to leave "ARCH", and "BUILDOS" drops five
// to leave "OS". TARGET* uses target_platform when one is given and the host otherwise; BUILD*
// always uses the host. An unknown suffix gives nullopt, while VARIANT may give an empty string.
std::optional<std::string> predefined_platform_arg(
    std::string_view name, const std::optional<Platform>& target_platform) {
  const bool target = name.starts_with("TARGET");
  if (!target && !name.starts_with("BUILD")) {
    return std::nullopt;
  }
  const std::string_view what = name.substr(target ? 6 : 5);
  const Platform platform = target && target_platform ? *target_platform
                                                      : host_platform();
  if (what == "PLATFORM") {
    return platform.text();
  }
  if (what == "OS") {
    return platform.os;
  }
  if (what == "ARCH") {
    return platform.arch;
  }
  if (what == "VARIANT") {
    return platform.variant;
  }
  return std::nullopt;
}

}  // namespace orvane_builder::image_build
