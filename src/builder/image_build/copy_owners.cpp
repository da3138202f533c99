/*
 * After a `buildah copy --from`, gives each copied entry in the destination container the owner
 * its source has in the source container. keep_source_owners opens both roots and expands the COPY
 * patterns against the source root. It then works out whether files land inside the destination or
 * at it, and pairs each source with its copy: directories are walked in parallel by keep_tree,
 * single files by keep_file. Each pair is skipped unless both sides exist with the same file type.
 * set_owner changes the owner and puts back the capabilities and set-ID bits that the change
 * clears. Container paths are opened through open_in_root, so resolution stays within each root.
 */
#include "builder/image_build/copy_owners.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "builder/buildah/process.hpp"
#include "builder/slash_path.hpp"

namespace orvane_builder::image_build {
namespace {

namespace fs = std::filesystem;
using buildah::UniqueFd;

// Extended attribute holding file capabilities, which the kernel drops when a file's owner
// changes.
constexpr const char* kCapability = "security.capability";

BuildError os_failure(const std::string& what, int code) {
  return IoError{OsError::from_errno(code, what)};
}

// A backslash counts too: fnmatch, called without FNM_NOESCAPE, treats it as an escape, so such a
// component goes through fnmatch to be unescaped.
bool has_pattern(std::string_view component) {
  return component.find_first_of("*?[\\") != std::string_view::npos;
}

// The names in the directory `dir` (an absolute container path) that
// match `pattern`, as buildah matches COPY sources.
std::vector<std::string> matching(int root, const std::string& dir,
                                  const std::string& pattern) {
  std::vector<std::string> out;
  // A directory that cannot be opened yields no matches, so that pattern contributes no paths.
  UniqueFd fd = open_in_root(root, dir, O_RDONLY | O_DIRECTORY);
  if (!fd.valid()) {
    return out;
  }
  // fdopendir takes over the descriptor and closedir closes it, so UniqueFd is released to avoid a
  // second close.
  DIR* stream = ::fdopendir(fd.get());
  if (stream == nullptr) {
    return out;
  }
  (void)fd.release();
  while (const dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    // FNM_PERIOD is not set, so "*" also matches names starting with ".".
    if (name != "." && name != ".." &&
        ::fnmatch(pattern.c_str(), name.c_str(), 0) == 0) {
      out.push_back(name);
    }
  }
  ::closedir(stream);
  return out;
}

// The source paths `source` stands for, patterns expanded.
std::vector<std::string> expand(int root, const std::string& source) {
  std::vector<std::string> paths{"/"};
  for (const auto& component : path_elements(source)) {
    std::vector<std::string> next;
    for (const auto& path : paths) {
      // Keeps the root from producing "//".
      const std::string prefix = path == "/" ? "/" : path + "/";
      if (!has_pattern(component)) {
        next.push_back(prefix + component);
        continue;
      }
      for (const auto& name : matching(root, path, component)) {
        next.push_back(prefix + name);
      }
    }
    paths = std::move(next);
  }
  return paths;
}

// Gives `name` in `dir`, now `current`, the owner `uid`:`gid`, keeping
// what the change of owner would clear.
Result<void> set_owner(int dir, const std::string& name,
                       const struct stat& current, uid_t uid, gid_t gid) {
  // An unchanged owner is left alone, so set-ID bits and capabilities are never touched.
  if (current.st_uid == uid && current.st_gid == gid) {
    return {};
  }
  // Non-regular entries are changed by name without following links; an entry that vanished
  // (ENOENT) is not an error.
  if (!S_ISREG(current.st_mode)) {
    if (::fchownat(dir, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0 &&
        errno != ENOENT) {
      return fail(os_failure("setting the owner of " + name, errno));
    }
    return {};
  }
  // A regular file is worked on through one descriptor, so the read, the owner change and the
  // restores all hit the same inode; O_NOFOLLOW refuses a link put in its place.
  UniqueFd file(::openat(dir, name.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) {
    return errno == ENOENT ? Result<void>{}
                           : fail(os_failure("opening " + name, errno));
  }
  // The capability is read before fchown clears it; a length of zero or below puts nothing back.
  std::string capability(64, '\0');
  const ssize_t length = ::fgetxattr(file.get(), kCapability, capability.data(),
                                     capability.size());
  if (::fchown(file.get(), uid, gid) != 0) {
    return fail(os_failure("setting the owner of " + name, errno));
  }
  if (length > 0 && ::fsetxattr(file.get(), kCapability, capability.data(),
                                static_cast<std::size_t>(length), 0) != 0) {
    return fail(os_failure("keeping the capabilities of " + name, errno));
  }
  // Mode bits from the stat taken before the change restore the set-user-ID and set-group-ID bits
  // the change cleared.
  if ((current.st_mode & (S_ISUID | S_ISGID)) != 0 &&
      ::fchmod(file.get(), current.st_mode & 07777) != 0) {
    return fail(os_failure("keeping the mode of " + name, errno));
  }
  return {};
}

// Walks the source directory and its copy side by side.
Result<void> keep_tree(int source, int destination) {
  // A duplicate is listed because closedir closes the descriptor it was given, while `source`
  // stays in use for fstatat and openat and belongs to the caller.
  const int listed = ::dup(source);
  DIR* stream = listed < 0 ? nullptr : ::fdopendir(listed);
  if (stream == nullptr) {
    if (listed >= 0) {
      ::close(listed);
    }
    return fail(os_failure("reading a copied directory", errno));
  }
  Result<void> outcome;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    struct stat from {};
    struct stat to {};
    // An entry missing on either side, or of a different type, was not made by the copy and is
    // skipped.
    if (::fstatat(source, name.c_str(), &from, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fstatat(destination, name.c_str(), &to, AT_SYMLINK_NOFOLLOW) != 0 ||
        (from.st_mode & S_IFMT) != (to.st_mode & S_IFMT)) {
      continue;
    }
    outcome = set_owner(destination, name, to, from.st_uid, from.st_gid);
    if (!outcome) {
      break;
    }
    // Only real directories on both sides are descended; if either will not open, that subtree is
    // skipped without error.
    if (S_ISDIR(from.st_mode)) {
      constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
      UniqueFd inner_source(::openat(source, name.c_str(), kFlags));
      UniqueFd inner_destination(::openat(destination, name.c_str(), kFlags));
      if (inner_source.valid() && inner_destination.valid()) {
        outcome = keep_tree(inner_source.get(), inner_destination.get());
        if (!outcome) {
          break;
        }
      }
    }
  }
  ::closedir(stream);
  // Success, or the first failure, which stopped the walk.
  return outcome;
}

std::string base_name(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A copied file: `target` in the destination gets the owner of `from`.
Result<void> keep_file(int destination_root, const std::string& target,
                       const struct stat& from) {
  // `target` is absolute: "/etc/app.conf" gives parent "/etc" and name "app.conf", and "/x" gives
  // parent "/".
  const auto slash = target.find_last_of('/');
  const std::string parent = slash == 0 ? "/" : target.substr(0, slash);
  const std::string name = target.substr(slash + 1);
  // A target of "/" leaves no name, so there is no single file to fix.
  if (name.empty()) {
    return {};
  }
  UniqueFd dir = open_in_root(destination_root, parent, O_RDONLY | O_DIRECTORY);
  struct stat to {};
  if (!dir.valid() ||
      ::fstatat(dir.get(), name.c_str(), &to, AT_SYMLINK_NOFOLLOW) != 0 ||
      (to.st_mode & S_IFMT) != (from.st_mode & S_IFMT)) {
    return {};
  }
  return set_owner(dir.get(), name, to, from.st_uid, from.st_gid);
}

}  // namespace

UniqueFd open_in_root(int root, const std::string& path, int flags,
                      bool follow_links) {
  // openat2 resolves relative to the root descriptor, so leading slashes are stripped and an empty
  // path becomes ".".
  std::string relative = path;
  while (!relative.empty() && relative.front() == '/') {
    relative.erase(0, 1);
  }
  if (relative.empty()) {
    relative = ".";
  }
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // RESOLVE_IN_ROOT treats `root` as "/" for absolute links and "..", as a chroot would; without
  // following, RESOLVE_BENEATH with RESOLVE_NO_SYMLINKS rejects any link on the path.
  how.resolve = follow_links ? RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS
                             : RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS |
                                   RESOLVE_NO_MAGICLINKS;
  // On failure the syscall returns -1 with errno set, which gives an invalid UniqueFd.
  return UniqueFd(static_cast<int>(
      ::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how)));
}

Result<void> keep_source_owners(const fs::path& source_root,
                                const fs::path& destination_root,
                                const CopiedFrom& copy) {
  constexpr int kRoot = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  UniqueFd source(::open(source_root.c_str(), kRoot));
  UniqueFd destination(::open(destination_root.c_str(), kRoot));
  if (!source.valid() || !destination.valid()) {
    return fail(os_failure("opening a container's root", errno));
  }
  std::vector<std::string> paths;
  // Every pattern is expanded against the source root, and the results are kept in source order.
  for (const auto& pattern : copy.sources) {
    for (auto& path : expand(source.get(), pattern)) {
      paths.push_back(std::move(path));
    }
  }
  // Where a file lands: inside the destination when that is a directory,
  // which the copy has made it if several sources were given.
  std::string target = copy.destination;
  // Trailing slashes are dropped, but "/" itself stays: "/app/" becomes "/app".
  while (target.size() > 1 && target.back() == '/') {
    target.pop_back();
  }
  struct stat landed {};
  // O_PATH follows links inside the root, so a destination that is a link to a directory counts as
  // a directory.
  const UniqueFd landed_fd = open_in_root(destination.get(), target, O_PATH);
  const bool into_directory = landed_fd.valid() &&
                              ::fstat(landed_fd.get(), &landed) == 0 &&
                              S_ISDIR(landed.st_mode);
  for (const auto& path : paths) {
    // A path that does not open, such as a plain component that is not there, is skipped.
    UniqueFd from_fd = open_in_root(source.get(), path, O_PATH);
    struct stat from {};
    if (!from_fd.valid() || ::fstat(from_fd.get(), &from) != 0) {
      continue;
    }
    if (S_ISDIR(from.st_mode)) {
      // A directory's contents are copied, not the directory itself.
      UniqueFd from_dir =
          open_in_root(source.get(), path, O_RDONLY | O_DIRECTORY);
      // keep_tree sets the owners of the directory's entries, not of the target directory itself.
      UniqueFd to_dir =
          open_in_root(destination.get(), target, O_RDONLY | O_DIRECTORY);
      if (from_dir.valid() && to_dir.valid()) {
        ORVANE_TRY_VOID(keep_tree(from_dir.get(), to_dir.get()));
      }
      continue;
    }
    // Into a directory the file keeps its base name: target "/app" with "/src/a.txt" gives
    // "/app/a.txt", and target "/" gives "/a.txt"; otherwise the file is the target.
    const std::string file =
        into_directory ? (target == "/" ? "" : target) + "/" + base_name(path)
                       : target;
    ORVANE_TRY_VOID(keep_file(destination.get(), file, from));
  }
  return {};
}

}  // namespace orvane_builder::image_build
