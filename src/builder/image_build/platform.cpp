#include "builder/image_build/platform.hpp"

#include <sys/utsname.h>

namespace orvane_builder::image_build {

std::string Platform::text() const {
  return os + "/" + arch + (variant.empty() ? "" : "/" + variant);
}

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
    return platform_of_machine("x86_64");
  }
  return platform_of_machine(names.machine);
}

std::optional<std::string> predefined_platform_arg(std::string_view name) {
  const bool target = name.starts_with("TARGET");
  if (!target && !name.starts_with("BUILD")) {
    return std::nullopt;
  }
  const std::string_view what = name.substr(target ? 6 : 5);
  // Both are the host: a build without network makes only that platform.
  const Platform platform = host_platform();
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
