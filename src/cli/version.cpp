#include "cli/version.hpp"

#include <filesystem>
#include <system_error>
#include <vector>

#include "builder/buildah/install.hpp"
#include "cli/command_line.hpp"

namespace orvane_build {

// The program replaces this with the revision it was built from
// (generated/revision.cpp); tests and tools keep "unknown".
[[gnu::weak]] const char* source_revision() { return "unknown"; }

std::string version_text() {
  std::string text = std::string(kProgramName) + " " + kVersion + "\n";
  text += std::string("revision: ") + source_revision() + "\n";
  // The places a build looks at, in its order, but without its log lines:
  // --version prints only these three lines.
  const orvane_builder::buildah::BuildahInstaller installer;
  std::vector<std::filesystem::path> candidates = installer.candidate_paths();
  if (auto in_path = orvane_builder::buildah::find_in_path("buildah")) {
    candidates.emplace_back(*in_path);
  }
  for (const auto& path : candidates) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
      continue;
    }
    if (const auto version = installer.get_version(path)) {
      return text + "buildah: " + *version + " (" + path.string() + ")\n";
    }
  }
  return text + "buildah: not found\n";
}

}  // namespace orvane_build
