/*
 * Makes the private copies behind seeded mounts and wires them into buildah run commands. A step's
 * options are first built with seeded_mount_option, which names copy i by a placeholder.
 * SeededCache::copy then copies one file or a directory tree out of a container root, with
 * copy_directory_contents calling copy_entry for each name and recursing through subdirectories.
 * resolve_seeded then swaps each placeholder for the copy's real path. Errors carry the errno and
 * the `shown` text that names the copy.
 */
#include "builder/image_build/seeded_mounts.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#include "builder/image_build/copy_owners.hpp"

namespace orvane_builder::image_build {
namespace {

using buildah::UniqueFd;

BuildError copy_failure(const std::string& what, int code) {
  return IoError{OsError::from_errno(code, what)};
}

// The bytes, owner and mode of the file `in` into the new file `out`.
Result<void> copy_file_content(const UniqueFd& in, const UniqueFd& out,
                               const struct stat& st,
                               const std::string& shown) {
  // A failed open in the caller arrives here as an invalid descriptor, so errno still holds that
  // open's failure.
  if (!in.valid() || !out.valid()) {
    return fail(copy_failure(shown, errno));
  }
  for (;;) {
    // With null offsets each call reads and writes at the descriptors' own positions, up to 1 GiB
    // at a time, until it returns 0 at end of file; an interrupted call is retried.
    const ssize_t copied = ::copy_file_range(in.get(), nullptr, out.get(),
                                             nullptr, 1 << 30, 0);
    if (copied == 0) {
      break;
    }
    if (copied < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(copy_failure(shown, errno));
    }
  }
  // Owner first: a change of owner would clear set-user-ID bits.
  if (::fchown(out.get(), st.st_uid, st.st_gid) != 0 ||
      ::fchmod(out.get(), st.st_mode & 07777) != 0) {
    return fail(copy_failure(shown, errno));
  }
  return {};
}

// O_EXCL makes an existing name fail instead of being overwritten, and O_NOFOLLOW refuses a link
// in its place; new files start at 0600 until copy_file_content applies the source's mode.
constexpr int kNewFile = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

Result<void> copy_file(int from_dir, int to_dir, const std::string& name,
                       const struct stat& st, const std::string& shown) {
  const UniqueFd in(::openat(from_dir, name.c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  const UniqueFd out(::openat(to_dir, name.c_str(), kNewFile, 0600));
  return copy_file_content(in, out, st, shown);
}

Result<void> copy_entry(int from_dir, int to_dir, const std::string& name,
                        const std::string& shown) {
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW reports on a link itself, so links are recreated as links, not copied as
  // their targets.
  if (::fstatat(from_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(copy_failure(shown, errno));
  }
  if (S_ISREG(st.st_mode)) {
    return copy_file(from_dir, to_dir, name, st, shown);
  }
  if (S_ISDIR(st.st_mode)) {
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    // Created 0700, and given the source's owner and mode only after its contents are copied, so a
    // read-only source mode cannot block writing into it.
    if (::mkdirat(to_dir, name.c_str(), 0700) != 0) {
      return fail(copy_failure(shown, errno));
    }
    UniqueFd inner_from(::openat(from_dir, name.c_str(), kFlags));
    UniqueFd inner_to(::openat(to_dir, name.c_str(), kFlags));
    if (!inner_from.valid() || !inner_to.valid()) {
      return fail(copy_failure(shown, errno));
    }
    ORVANE_TRY_VOID(
        copy_directory_contents(inner_from.get(), inner_to.get(), shown));
    if (::fchown(inner_to.get(), st.st_uid, st.st_gid) != 0 ||
        ::fchmod(inner_to.get(), st.st_mode & 07777) != 0) {
      return fail(copy_failure(shown, errno));
    }
    return {};
  }
  if (S_ISLNK(st.st_mode)) {
    // readlinkat adds no terminator, so the buffer gets one spare byte and is cut to the returned
    // length: for a 5-byte target, 6 bytes are allocated and 5 are kept.
    std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
    const ssize_t length =
        ::readlinkat(from_dir, name.c_str(), target.data(), target.size());
    if (length < 0) {
      return fail(copy_failure(shown, errno));
    }
    target.resize(static_cast<std::size_t>(length));
    if (::symlinkat(target.c_str(), to_dir, name.c_str()) != 0) {
      return fail(copy_failure(shown, errno));
    }
  } else if (::mknodat(to_dir, name.c_str(), st.st_mode, st.st_rdev) != 0) {
    return fail(copy_failure(shown, errno));
  }
  // Links and nodes get the source's owner; the flag changes a link itself rather than its target.
  if (::fchownat(to_dir, name.c_str(), st.st_uid, st.st_gid,
                 AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(copy_failure(shown, errno));
  }
  return {};
}

}  // namespace

std::expected<std::vector<std::string>, int> directory_names(int dir) {
  // fdopendir takes over the descriptor it is given, and closedir closes it, so a duplicate is
  // listed and `dir` stays open for the caller.
  const int listed = ::dup(dir);
  DIR* stream = listed < 0 ? nullptr : ::fdopendir(listed);
  if (stream == nullptr) {
    const int code = errno;
    if (listed >= 0) {
      ::close(listed);
    }
    return std::unexpected(code);
  }
  ::rewinddir(stream);  // the copy shares its offset with `dir`
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") {
      names.push_back(name);
    }
  }
  ::closedir(stream);
  return names;
}

Result<void> copy_directory_contents(int from, int to,
                                     const std::string& shown) {
  const auto names = directory_names(from);
  if (!names) {
    return fail(copy_failure(shown, names.error()));
  }
  for (const auto& name : *names) {
    ORVANE_TRY_VOID(copy_entry(from, to, name, shown));
  }
  return {};
}

std::string seeded_mount_option(const SeededMount& mount, std::size_t index) {
  // For index 2, target /cache and readonly false this gives
  // "--mount=type=bind,source=<seeded-mount>/2,target=/cache,rw"; resolve_seeded matches on the
  // comma after the index.
  return "--mount=type=bind,source=" + std::string(kSeededPlaceholder) + "/" +
         std::to_string(index) + ",target=" + mount.target +
         (mount.readonly ? ",ro" : ",rw");
}

buildah::BuildahCommand resolve_seeded(
    buildah::BuildahCommand command,
    const std::vector<std::string>& directories) {
  for (auto& arg : command.args) {
    if (!arg.starts_with("--mount=")) {
      continue;
    }
    for (std::size_t i = 0; i < directories.size(); ++i) {
      // The trailing comma keeps copy 1's placeholder from matching inside copy 10's. Only the
      // first occurrence in each option is replaced.
      const std::string placeholder =
          std::string(kSeededPlaceholder) + "/" + std::to_string(i) + ",";
      if (const auto at = arg.find(placeholder); at != std::string::npos) {
        arg.replace(at, placeholder.size(), directories[i] + ",");
      }
    }
  }
  return command;
}

Result<SeededCache> SeededCache::copy(const std::filesystem::path& root,
                                      const std::string& source,
                                      const std::filesystem::path& parent,
                                      std::string_view purpose) {
  const std::string shown = "copying " + source + " for " + std::string(purpose);
  auto directory = make_temp_directory("orvane-build-mount", parent);
  if (!directory) {
    return fail(copy_failure(shown, directory.error().code));
  }
  SeededCache made(*directory);  // removes the directory on failure below
  // open_in_root resolves the source inside the container's root through this descriptor.
  UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd.valid()) {
    return fail(copy_failure(shown, errno));
  }
  UniqueFd from = open_in_root(root_fd.get(), source, O_RDONLY | O_NONBLOCK);
  struct stat st {};
  if (!from.valid() || ::fstat(from.get(), &st) != 0) {
    return fail(copy_failure(shown, errno));
  }
  const std::string files = made.files();
  if (S_ISREG(st.st_mode)) {  // a bind of one file
    const UniqueFd out(::open(files.c_str(), kNewFile, 0600));
    ORVANE_TRY_VOID(copy_file_content(from, out, st, shown));
    return made;
  }
  if (!S_ISDIR(st.st_mode)) {
    // Only a regular file or a directory can be seeded; any other type fails with ENOTDIR.
    return fail(copy_failure(shown, ENOTDIR));
  }
  if (::mkdir(files.c_str(), 0700) != 0) {
    return fail(copy_failure(shown, errno));
  }
  UniqueFd to(::open(files.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!to.valid()) {
    return fail(copy_failure(shown, errno));
  }
  ORVANE_TRY_VOID(copy_directory_contents(from.get(), to.get(), shown));
  // As in copy_entry, the top directory's owner and mode are applied after its contents are
  // copied.
  if (::fchown(to.get(), st.st_uid, st.st_gid) != 0 ||
      ::fchmod(to.get(), st.st_mode & 07777) != 0) {
    return fail(copy_failure(shown, errno));
  }
  return made;
}

}  // namespace orvane_builder::image_build
