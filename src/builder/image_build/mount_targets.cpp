#include "builder/image_build/mount_targets.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "builder/image_build/container_path.hpp"

namespace orvane_builder::image_build {
namespace {

namespace fs = std::filesystem;

enum class Found { missing, present, unsafe };

// Walks `target` below `root` component by component without following
// links; the host path it names when none is a link.
Found look_up(const fs::path& root, const std::string& target, fs::path& host) {
  const std::string cleaned = clean_path("/" + target);
  if (cleaned == "/") {
    return Found::unsafe;  // the root itself is never a mount point to remove
  }
  host = root;
  std::size_t start = 1;
  while (start <= cleaned.size()) {
    std::size_t end = cleaned.find('/', start);
    if (end == std::string::npos) {
      end = cleaned.size();
    }
    host /= cleaned.substr(start, end - start);
    struct stat st {};
    if (::lstat(host.c_str(), &st) != 0) {
      return Found::missing;
    }
    if (S_ISLNK(st.st_mode)) {
      return Found::unsafe;
    }
    start = end + 1;
  }
  return Found::present;
}

}  // namespace

std::vector<std::string> missing_targets(
    const fs::path& root, const std::vector<std::string>& targets) {
  std::vector<std::string> out;
  for (const auto& target : targets) {
    fs::path host;
    if (look_up(root, target, host) == Found::missing) {
      out.push_back(target);
    }
  }
  return out;
}

void remove_empty_targets(const fs::path& root,
                          const std::vector<std::string>& created) {
  for (const auto& target : created) {
    fs::path host;
    if (look_up(root, target, host) != Found::present) {
      continue;
    }
    struct stat st {};
    if (::lstat(host.c_str(), &st) != 0) {
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      ::rmdir(host.c_str());  // fails, harmlessly, unless empty
    } else if (S_ISREG(st.st_mode) && st.st_size == 0) {
      ::unlink(host.c_str());
    }
  }
}

}  // namespace orvane_builder::image_build
