/*
 * Saves what the volume directories inside a container root hold before a RUN step and puts
 * exactly that back afterwards, so the step's writes under them are undone. take canonicalises the
 * root, makes every volume directory, skips volumes that lie below another listed one, resolves
 * each remaining one through its open descriptor and copies its contents aside under `parent`.
 * restore, called on the result later, empties each saved directory, copies the saved contents
 * back and reapplies the owner and mode read from the copy's top directory. make_volume_directory
 * and runs_through_link walk a path one component at a time, starting at the root.
 */
#include "builder/image_build/volume_snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "builder/buildah/process.hpp"
#include "builder/image_build/copy_owners.hpp"
#include "builder/slash_path.hpp"

namespace orvane_builder::image_build {
namespace {

namespace fs = std::filesystem;
using buildah::UniqueFd;

// The errno value `code` and the text `what` become an IoError, so every failure below names the
// volume or root it concerns.
BuildError volume_failure(const std::string& what, int code) {
  return IoError{OsError::from_errno(code, what)};
}

// A lone "/" is kept, so "/data//" becomes "/data" and "/" stays "/"; lies_below and the prefix
// checks need paths without a trailing slash.
std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  return path;
}

// Whether `inner` lies below `outer` (both absolute, without trailing "/").
bool lies_below(const std::string& inner, const std::string& outer) {
  // The appended "/" keeps "/ab" from counting as below "/a", while "/a/b" does; every path other
  // than "/" lies below "/", and a path never lies below itself.
  return inner != outer &&
         (outer == "/" || inner.starts_with(outer + "/"));
}

// The path of the open `fd` inside `root` (a canonical host path).
std::optional<std::string> path_in_root(int fd, const std::string& root) {
  // The kernel's /proc link for the descriptor gives the host path with any symbolic links already
  // resolved, so the result is free of links.
  std::error_code ec;
  const auto host =
      fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
  if (ec) {
    return std::nullopt;
  }
  // The root is canonical, and matching on root + "/" keeps "/mnt/cx" from matching the root
  // "/mnt/c"; with that root, "/mnt/c/var/data" gives "/var/data", and a path outside it gives
  // nullopt.
  if (host == root) {
    return "/";
  }
  if (!host.starts_with(root + "/")) {
    return std::nullopt;
  }
  return host.substr(root.size());
}

// Removes everything the directory `dir` holds, following no link.
Result<void> remove_contents(int dir, const std::string& shown) {
  // Entries are examined with AT_SYMLINK_NOFOLLOW, so a link to a directory is unlinked as a link
  // and never descended into; the directory `dir` itself stays. The first failure stops the walk,
  // and whatever was already removed stays removed.
  const auto names = directory_names(dir);
  if (!names) {
    return fail(volume_failure(shown, names.error()));
  }
  for (const auto& name : *names) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return fail(volume_failure(shown, errno));
    }
    const bool is_dir = S_ISDIR(st.st_mode);
    if (is_dir) {
      const UniqueFd inner(
          ::openat(dir, name.c_str(),
                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!inner.valid()) {
        return fail(volume_failure(shown, errno));
      }
      // The subdirectory is emptied first, because unlinkat with AT_REMOVEDIR only removes an
      // empty directory.
      ORVANE_TRY_VOID(remove_contents(inner.get(), shown));
    }
    if (::unlinkat(dir, name.c_str(), is_dir ? AT_REMOVEDIR : 0) != 0) {
      return fail(volume_failure(shown, errno));
    }
  }
  return {};
}

}  // namespace

// Walks the cleaned path from the root, growing `prefix` one component at a time ("/a", then
// "/a/b"). A component that already opens as a directory is kept as it is. Any error other than
// ENOENT, such as a file standing where a directory is needed, stops the walk with an error naming
// the path.
Result<void> make_volume_directory(const fs::path& root,
                                   const std::string& path) {
  const std::string shown = "making the volume " + path;
  const UniqueFd root_fd(
      ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd.valid()) {
    return fail(volume_failure(shown, errno));
  }
  std::string prefix;
  for (const auto& component : path_elements(clean_path("/" + path))) {
    // For the first component the parent is the root itself.
    const std::string parent = prefix.empty() ? "/" : prefix;
    prefix += "/" + component;
    if (open_in_root(root_fd.get(), prefix, O_PATH | O_DIRECTORY).valid()) {
      continue;
    }
    // This reads the errno left by the failed open in the line above.
    if (errno != ENOENT) {
      return fail(volume_failure(shown, errno));
    }
    const UniqueFd parent_fd =
        open_in_root(root_fd.get(), parent, O_RDONLY | O_DIRECTORY);
    if (!parent_fd.valid()) {
      return fail(volume_failure(shown, errno));
    }
    // A dangling link stands there when this fails with EEXIST.
    if (::mkdirat(parent_fd.get(), component.c_str(), 0755) != 0 ||
        ::fchmodat(parent_fd.get(), component.c_str(), 0755, 0) != 0) {
      // The mode is set again with fchmodat because mkdirat's mode is reduced by the process
      // umask.
      return fail(volume_failure(shown, errno));
    }
  }
  return {};
}

// Each component is checked with fstatat and AT_SYMLINK_NOFOLLOW inside its already checked
// parent. The last component counts too, so "/a/l" with l a link gives true. A missing component
// or a parent that cannot be opened ends the walk with false.
bool runs_through_link(const fs::path& root, const std::string& path) {
  const UniqueFd root_fd(
      ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::string parent = "/";
  for (const auto& component : path_elements(clean_path("/" + path))) {
    const UniqueFd dir =
        open_in_root(root_fd.get(), parent, O_PATH | O_DIRECTORY);
    struct stat st {};
    if (!dir.valid() || ::fstatat(dir.get(), component.c_str(), &st,
                                  AT_SYMLINK_NOFOLLOW) != 0) {
      return false;  // what is missing, buildah makes
    }
    if (S_ISLNK(st.st_mode)) {
      return true;
    }
    // This avoids "//" when extending the root, giving "/a" and then "/a/b".
    parent += (parent == "/" ? "" : "/") + component;
  }
  return false;
}

Result<VolumeSnapshot> VolumeSnapshot::take(
    const fs::path& root, const std::vector<std::string>& volumes,
    const fs::path& parent) {
  std::error_code ec;
  // The root is canonicalised so that path_in_root can compare it with the resolved host path the
  // kernel reports.
  const std::string canonical_root = fs::canonical(root, ec).string();
  if (ec) {
    return fail(volume_failure("reading the container's root " +
                                   root.string(),
                               ec.value()));
  }
  const UniqueFd root_fd(
      ::open(canonical_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd.valid()) {
    return fail(volume_failure("opening " + canonical_root, errno));
  }
  std::vector<std::string> paths;
  for (const auto& volume : volumes) {
    paths.push_back(without_trailing_slashes(volume));
  }
  // All volumes are made before any copy is taken, so every copy sees its nested volumes already
  // present.
  for (const auto& path : paths) {
    ORVANE_TRY_VOID(make_volume_directory(canonical_root, path));
  }
  std::vector<Saved> saved;
  for (const auto& path : paths) {
    // Of "/data" and "/data/sub", only "/data" is copied, and its copy already holds "/data/sub".
    if (std::any_of(paths.begin(), paths.end(), [&](const auto& other) {
          return lies_below(path, other);
        })) {
      continue;
    }
    const UniqueFd dir =
        open_in_root(root_fd.get(), path, O_RDONLY | O_DIRECTORY);
    if (!dir.valid()) {
      return fail(volume_failure("opening the volume " + path, errno));
    }
    // The resolved path is the one stored, so restore works on the directory the volume actually
    // occupied.
    const auto resolved = path_in_root(dir.get(), canonical_root);
    if (!resolved) {
      // ENOENT serves as the code when the resolved path lies outside the root.
      return fail(volume_failure("resolving the volume " + path, ENOENT));
    }
    ORVANE_TRY_ASSIGN(auto copy, SeededCache::copy(canonical_root, *resolved,
                                                   parent, "a RUN step"));
    saved.push_back(Saved{*resolved, std::move(copy)});
  }
  return VolumeSnapshot(canonical_root, std::move(saved));
}

Result<void> VolumeSnapshot::restore() const {
  const UniqueFd root_fd(
      ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd.valid()) {
    return fail(volume_failure("opening " + root_.string(), errno));
  }
  for (const auto& [path, copy] : saved_) {
    const std::string shown = "putting back the volume " + path;
    // A missing volume is made again and reopened. Any other failure, or a failure of the reopen,
    // falls through to the check below, which reports the errno of the call that failed last.
    UniqueFd dir =
        open_in_root(root_fd.get(), path, O_RDONLY | O_DIRECTORY, false);
    if (!dir.valid() && errno == ENOENT) {
      ORVANE_TRY_VOID(make_volume_directory(root_, path));
      dir = open_in_root(root_fd.get(), path, O_RDONLY | O_DIRECTORY, false);
    }
    const UniqueFd from(::open(copy.files().c_str(),
                               O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!dir.valid() || !from.valid() || ::fstat(from.get(), &st) != 0) {
      return fail(volume_failure(shown, errno));
    }
    // The directory is emptied before copying back, so files the step added do not survive.
    ORVANE_TRY_VOID(remove_contents(dir.get(), shown));
    ORVANE_TRY_VOID(copy_directory_contents(from.get(), dir.get(), shown));
    // The owner and mode come from the saved copy's top directory. Masking with 07777 keeps the
    // permission bits together with the setuid, setgid and sticky bits and drops the file type
    // bits.
    if (::fchown(dir.get(), st.st_uid, st.st_gid) != 0 ||
        ::fchmod(dir.get(), st.st_mode & 07777) != 0) {
      return fail(volume_failure(shown, errno));
    }
  }
  return {};
}

}  // namespace orvane_builder::image_build
