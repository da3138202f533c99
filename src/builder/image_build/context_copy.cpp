#include "builder/image_build/context_copy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "builder/buildah/process.hpp"
#include "builder/image_build/copy_owners.hpp"
#include "builder/image_build/seeded_mounts.hpp"
#include "builder/layer_cache/ignore_rules.hpp"
#include "builder/layer_cache/sha256.hpp"
#include "builder/slash_path.hpp"
#include "builder/text.hpp"

namespace orvane_builder::image_build {
namespace {

namespace fs = std::filesystem;
using buildah::UniqueFd;
using layer_cache::Sha256;

constexpr std::size_t kBlock = 512;
constexpr std::size_t kNameSize = 100;
constexpr std::size_t kPrefixSize = 155;
constexpr std::size_t kOwnerNameSize = 32;

// One entry of what a source copies: the source itself for a file, what
// it holds (not itself) for a directory, in the copier's walk order.
struct Entry {
  std::string name;  // in the tar stream: relative, "/"-separated
  std::string host;  // where it is read: no link on the way
  struct stat st {};
  std::string link;  // a symbolic link's target
  // The names of the source's owners, which the copier's tar headers carry
  // (and so its digest), whatever owner the copy sets.
  std::string user;
  std::string group;
};

struct Item {
  bool directory = false;
  std::vector<Entry> entries;
};

bool is_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte != 0 && byte < 0x80;
  });
}

// A long name split at a "/" into the USTAR prefix and name fields, as Go's
// archive/tar does it.
std::optional<std::pair<std::string_view, std::string_view>> split_name(
    std::string_view name) {
  std::size_t length = name.size();
  if (length <= kNameSize || !is_ascii(name)) {
    return std::nullopt;
  }
  if (length > kPrefixSize + 1) {
    length = kPrefixSize + 1;
  } else if (name[length - 1] == '/') {
    --length;
  }
  const auto slash = name.substr(0, length).rfind('/');
  if (slash == std::string_view::npos || slash == 0) {
    return std::nullopt;
  }
  const std::size_t suffix = name.size() - slash - 1;
  if (suffix > kNameSize || suffix == 0 || slash > kPrefixSize) {
    return std::nullopt;
  }
  return std::pair{name.substr(0, slash), name.substr(slash + 1)};
}

// Whether a plain USTAR header holds the entry: otherwise Go writes PAX
// records, which are not reproduced here.
bool fits_plain_header(const Entry& entry, std::uint64_t uid,
                       std::uint64_t gid) {
  constexpr std::uint64_t kMaxId = (1U << 21U) - 1;
  constexpr std::uint64_t kMaxSize = (std::uint64_t{1} << 33U) - 1;
  return is_ascii(entry.name) &&
         (entry.name.size() <= kNameSize || split_name(entry.name)) &&
         is_ascii(entry.link) && entry.link.size() <= kNameSize &&
         is_ascii(entry.user) && entry.user.size() <= kOwnerNameSize &&
         is_ascii(entry.group) && entry.group.size() <= kOwnerNameSize &&
         uid <= kMaxId && gid <= kMaxId &&
         static_cast<std::uint64_t>(entry.st.st_size) <= kMaxSize;
}

// Go's formatOctal: zero-padded to the field less one byte, then NUL.
void put_octal(char* field, std::size_t size, std::uint64_t value) {
  std::array<char, 24> digits{};
  const auto end =
      std::to_chars(digits.data(), digits.data() + digits.size(), value, 8).ptr;
  const auto count = static_cast<std::size_t>(end - digits.data());
  const std::size_t pad = size - 1 > count ? size - 1 - count : 0;
  std::memset(field, '0', pad);
  std::memcpy(field + pad, digits.data(), count);
  field[pad + count] = '\0';
}

void put_text(char* field, std::string_view text) {
  std::memcpy(field, text.data(), text.size());
}

// The header Go's tar writer gives the copier's entry once buildah's
// digester has zeroed its times: USTAR.
std::string tar_header(const Entry& entry, std::uint64_t mode, unsigned uid,
                       unsigned gid) {
  std::string block(kBlock, '\0');
  char* b = block.data();
  std::string_view name = entry.name;
  if (const auto split = split_name(entry.name)) {
    put_text(b + 345, split->first);
    name = split->second;
  }
  put_text(b, name);
  const bool regular = S_ISREG(entry.st.st_mode);
  put_octal(b + 100, 8, mode);
  put_octal(b + 108, 8, uid);
  put_octal(b + 116, 8, gid);
  put_octal(b + 124, 12,
            regular ? static_cast<std::uint64_t>(entry.st.st_size) : 0);
  put_octal(b + 136, 12, 0);
  b[156] = regular ? '0' : S_ISDIR(entry.st.st_mode) ? '5' : '2';
  put_text(b + 157, entry.link);
  put_text(b + 257, std::string_view("ustar\0", 6));
  put_text(b + 263, "00");
  put_text(b + 265, entry.user);
  put_text(b + 297, entry.group);
  put_octal(b + 329, 8, 0);
  put_octal(b + 337, 8, 0);
  std::memset(b + 148, ' ', 8);
  std::uint64_t sum = 0;
  for (const char c : block) {
    sum += static_cast<unsigned char>(c);
  }
  put_octal(b + 148, 7, sum);
  b[155] = ' ';
  return block;
}

// The mode a tar header from Go's FileInfoHeader carries.
std::uint64_t header_mode(const struct stat& st) { return st.st_mode & 07777; }

std::expected<std::vector<std::string>, int> sorted_names(int dir) {
  auto names = directory_names(dir);
  if (names) {
    std::ranges::sort(*names);
  }
  return names;
}

struct Owner {
  unsigned uid = 0;
  unsigned gid = 0;
};

// "UID:GID" in digits: what the copy can apply without reading the
// container's account files. No --chown: root's, or (keep) the source's.
std::optional<std::optional<Owner>> numeric_owner(
    const std::optional<std::string>& chown, bool keep) {
  if (!chown) {
    return keep ? std::optional<Owner>{} : std::optional<Owner>{Owner{}};
  }
  const auto colon = chown->find(':');
  if (colon == std::string::npos) {
    return std::nullopt;
  }
  Owner owner;
  const auto parse = [](std::string_view digits, unsigned& out) {
    const auto [end, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), out);
    return !digits.empty() && ec == std::errc{} &&
           end == digits.data() + digits.size();
  };
  if (!parse(std::string_view(*chown).substr(0, colon), owner.uid) ||
      !parse(std::string_view(*chown).substr(colon + 1), owner.gid)) {
    return std::nullopt;
  }
  return std::optional<Owner>{owner};
}

std::optional<std::optional<std::uint64_t>> octal_mode(
    const std::optional<std::string>& chmod) {
  if (!chmod) {
    return std::optional<std::uint64_t>{};
  }
  std::uint64_t mode = 0;
  const auto [end, ec] =
      std::from_chars(chmod->data(), chmod->data() + chmod->size(), mode, 8);
  if (chmod->empty() || ec != std::errc{} ||
      end != chmod->data() + chmod->size() || mode > 07777) {
    return std::nullopt;
  }
  return std::optional<std::uint64_t>{mode};
}

bool has_extended_attributes(const std::string& path) {
  const ssize_t size = ::llistxattr(path.c_str(), nullptr, 0);
  return size != 0;  // an error counts as having some
}

// The names the copier's headers give owners. It reads them chrooted into
// the root it copies from, except that Go answers the current user (root)
// first; a root with no group file still names group 0 "root".
class OwnerNames {
 public:
  // `root` is a stage's root; nullopt for the build context, where the
  // copy is left to buildah when the context has account files.
  explicit OwnerNames(std::optional<int> root) {
    if (root) {
      users_ = read_accounts(*root, "/etc/passwd");
      groups_ = read_accounts(*root, "/etc/group");
    }
  }

  std::optional<std::string> user(uid_t uid) const {
    if (uid == 0) {
      return "root";
    }
    return lookup(users_, uid);
  }

  std::optional<std::string> group(gid_t gid) const {
    if (!groups_) {
      return gid == 0 ? "root" : "";
    }
    const auto name = lookup(groups_, gid);
    if (gid == 0 && name == "") {
      return std::nullopt;  // not known what the copier does here
    }
    return name;
  }

 private:
  using Accounts = std::optional<std::map<std::uint64_t, std::string>>;

  // name:password:id:… a line, the first line for an id winning; nullopt
  // when there is no such file.
  static Accounts read_accounts(int root, const std::string& path) {
    const UniqueFd fd = open_in_root(root, path, O_RDONLY | O_NOFOLLOW);
    if (!fd.valid()) {
      return std::nullopt;
    }
    std::string text;
    std::array<char, 4096> buffer{};
    ssize_t n = 0;
    while ((n = ::read(fd.get(), buffer.data(), buffer.size())) > 0) {
      text.append(buffer.data(), static_cast<std::size_t>(n));
    }
    std::map<std::uint64_t, std::string> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      const auto fields = text::split(line, ':');
      std::uint64_t id = 0;
      if (fields.size() < 3 ||
          std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(),
                          id)
                  .ec != std::errc{}) {
        continue;
      }
      out.try_emplace(id, fields[0]);
    }
    return out;
  }

  static std::string lookup(const Accounts& accounts, std::uint64_t id) {
    if (!accounts) {
      return "";
    }
    const auto found = accounts->find(id);
    return found == accounts->end() ? "" : found->second;
  }

  Accounts users_;
  Accounts groups_;
};

// What one source copies, or nullopt when buildah must copy it.
class Collector {
 public:
  // `root` is where sources are read: the context, or a stage's root.
  Collector(const fs::path& root, int root_fd, bool stage,
            const layer_cache::IgnoreRules& rules, std::optional<Owner> owner)
      : root_(root),
        root_fd_(root_fd),
        stage_(stage),
        rules_(rules),
        owner_(owner),
        names_(stage ? std::optional<int>(root_fd) : std::nullopt) {}

  // `source`: a path relative to the root.
  std::optional<Item> collect(const std::string& source) {
    Item item;
    Entry top;
    const std::string relative = clean_path(source);
    if (relative.starts_with("..") || (!stage_ && through_link(relative))) {
      return std::nullopt;
    }
    // Links on the way resolve inside the root, as in the copier's chroot.
    const UniqueFd found =
        open_in_root(root_fd_, "/" + relative, O_PATH | O_NOFOLLOW);
    std::array<char, 4096> resolved{};
    const std::string fd_link = "/proc/self/fd/" + std::to_string(found.get());
    const ssize_t length =
        found.valid()
            ? ::readlink(fd_link.c_str(), resolved.data(), resolved.size())
            : -1;
    if (length <= 0 || static_cast<std::size_t>(length) >= resolved.size() ||
        ::fstat(found.get(), &top.st) != 0 ||
        !(S_ISREG(top.st.st_mode) || S_ISDIR(top.st.st_mode))) {
      return std::nullopt;
    }
    top.host.assign(resolved.data(), static_cast<std::size_t>(length));
    if (relative != "." && rules_.excludes(relative)) {
      return std::nullopt;
    }
    if (S_ISREG(top.st.st_mode)) {
      top.name = fs::path(relative).filename().string();
      if (!accept(top)) {
        return std::nullopt;
      }
      item.entries.push_back(std::move(top));
      return item;
    }
    item.directory = true;
    const UniqueFd dir(::open(top.host.c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid() || !walk(dir.get(), top.host, relative, "", item)) {
      return std::nullopt;
    }
    return item;
  }

 private:
  // The copier resolves links on the way chrooted into the context, which
  // an absolute target would read differently here.
  bool through_link(const std::string& relative) {
    if (relative == ".") {
      return false;
    }
    fs::path path = root_;
    for (const auto& component : path_elements(relative)) {
      path /= component;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) {
        return true;
      }
    }
    return false;
  }

  bool accept(Entry& entry) {
    const auto user = names_.user(entry.st.st_uid);
    const auto group = names_.group(entry.st.st_gid);
    if (!user || !group) {
      return false;
    }
    entry.user = *user;
    entry.group = *group;
    if (S_ISREG(entry.st.st_mode) && entry.st.st_nlink != 1) {
      return false;  // the copier links later copies to the first
    }
    return fits_plain_header(entry, owner_ ? owner_->uid : entry.st.st_uid,
                             owner_ ? owner_->gid : entry.st.st_gid) &&
           !has_extended_attributes(entry.host);
  }

  bool walk(int dir, const std::string& host, const std::string& in_context,
            const std::string& prefix, Item& item) {
    const auto names = sorted_names(dir);
    if (!names) {
      return false;
    }
    for (const auto& name : *names) {
      Entry entry;
      entry.name = prefix.empty() ? name : prefix + "/" + name;
      entry.host = host + "/" + name;
      const std::string relative =
          in_context == "." ? name : in_context + "/" + name;
      if (::fstatat(dir, name.c_str(), &entry.st, AT_SYMLINK_NOFOLLOW) != 0) {
        return false;
      }
      if (rules_.excludes(relative)) {
        continue;
      }
      if (S_ISLNK(entry.st.st_mode)) {
        std::array<char, 4096> target{};
        const ssize_t n =
            ::readlinkat(dir, name.c_str(), target.data(), target.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) {
          return false;
        }
        entry.link.assign(target.data(), static_cast<std::size_t>(n));
      } else if (!S_ISREG(entry.st.st_mode) && !S_ISDIR(entry.st.st_mode)) {
        return false;
      }
      if (!accept(entry)) {
        return false;
      }
      const bool is_dir = S_ISDIR(entry.st.st_mode);
      std::string inner_prefix = entry.name;
      std::string inner_host = entry.host;
      item.entries.push_back(std::move(entry));
      if (is_dir) {
        const UniqueFd inner(
            ::openat(dir, name.c_str(),
                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!inner.valid() ||
            !walk(inner.get(), inner_host, relative, inner_prefix, item)) {
          return false;
        }
      }
    }
    return true;
  }

  const fs::path& root_;
  int root_fd_;
  bool stage_;
  const layer_cache::IgnoreRules& rules_;
  std::optional<Owner> owner_;
  OwnerNames names_;
};

// Removes the entry `name` in `dir` and all it holds, following no link.
bool remove_entry(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT;
  }
  if (!S_ISDIR(st.st_mode)) {
    return ::unlinkat(dir, name.c_str(), 0) == 0;
  }
  const UniqueFd inner(::openat(
      dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const auto names = inner.valid()
                         ? directory_names(inner.get())
                         : std::expected<std::vector<std::string>, int>(
                               std::unexpected(errno));
  if (!names) {
    return false;
  }
  for (const auto& child : *names) {
    if (!remove_entry(inner.get(), child)) {
      return false;
    }
  }
  return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0;
}

// The copier rounds times to the second (Go's tar writer does).
timespec rounded(const timespec& time) {
  timespec out{time.tv_sec + (time.tv_nsec >= 500'000'000 ? 1 : 0), 0};
  return out;
}

class Writer {
 public:
  Writer(int target, std::optional<Owner> owner,
         std::optional<std::uint64_t> chmod,
         const std::function<Result<void>()>& stopped)
      : target_(target), owner_(owner), chmod_(chmod), stopped_(stopped) {}

  // Writes `entry` under the target directory as `name` and feeds its part
  // of the tar stream to `digest`.
  Result<void> put(const Entry& entry, const std::string& name,
                   Sha256& digest) {
    if (stopped_) {
      ORVANE_TRY_VOID(stopped_());
    }
    const std::uint64_t mode = chmod_ ? *chmod_ : header_mode(entry.st);
    const Owner owner =
        owner_.value_or(Owner{entry.st.st_uid, entry.st.st_gid});
    Entry named = entry;
    named.name = name;
    digest.update(tar_header(named, mode, owner.uid, owner.gid));
    const auto slash = name.rfind('/');
    const std::string parent =
        slash == std::string::npos ? "/" : "/" + name.substr(0, slash);
    const std::string base =
        slash == std::string::npos ? name : name.substr(slash + 1);
    const UniqueFd dir = open_in_root(target_, parent, O_RDONLY | O_DIRECTORY);
    if (!dir.valid()) {
      return failure(name);
    }
    const timespec mtime = rounded(entry.st.st_mtim);
    if (S_ISREG(entry.st.st_mode)) {
      ORVANE_TRY_VOID(put_file(entry, dir.get(), base, mode, owner, digest));
    } else if (S_ISDIR(entry.st.st_mode)) {
      if (::mkdirat(dir.get(), base.c_str(), 0700) != 0) {
        struct stat st {};
        if (errno != EEXIST ||
            ::fstatat(dir.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          return failure(name);
        }
        if (!S_ISDIR(st.st_mode) &&
            (::unlinkat(dir.get(), base.c_str(), 0) != 0 ||
             ::mkdirat(dir.get(), base.c_str(), 0700) != 0)) {
          return failure(name);
        }
      }
      directories_.push_back({name, mode, mtime});
    } else {
      if (::symlinkat(entry.link.c_str(), dir.get(), base.c_str()) != 0 &&
          (errno != EEXIST || !remove_entry(dir.get(), base) ||
           ::symlinkat(entry.link.c_str(), dir.get(), base.c_str()) != 0)) {
        return failure(name);
      }
    }
    // A file's owner is set with its mode, in put_file: a change of owner
    // after it would clear the set-user-ID bits.
    if (!S_ISREG(entry.st.st_mode) &&
        ::fchownat(dir.get(), base.c_str(), owner.uid, owner.gid,
                   AT_SYMLINK_NOFOLLOW) != 0) {
      return failure(name);
    }
    const std::array<timespec, 2> times{mtime, mtime};
    if (::utimensat(dir.get(), base.c_str(), times.data(),
                    AT_SYMLINK_NOFOLLOW) != 0) {
      return failure(name);
    }
    return {};
  }

  // Directories get their times and modes once everything inside them is
  // written, innermost first, as the copier does it.
  Result<void> finish() {
    for (auto it = directories_.rbegin(); it != directories_.rend(); ++it) {
      const UniqueFd dir = open_in_root(target_, "/" + it->name,
                                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      const std::array<timespec, 2> times{timespec{0, UTIME_NOW}, it->mtime};
      if (!dir.valid() || ::futimens(dir.get(), times.data()) != 0) {
        return failure(it->name);
      }
    }
    for (const auto& directory : directories_) {
      const UniqueFd dir = open_in_root(target_, "/" + directory.name,
                                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      if (!dir.valid() ||
          ::fchmod(dir.get(), static_cast<mode_t>(directory.mode)) != 0) {
        return failure(directory.name);
      }
    }
    directories_.clear();
    return {};
  }

 private:
  struct Directory {
    std::string name;
    std::uint64_t mode;
    timespec mtime;
  };

  static Result<void> failure(const std::string& name) {
    return fail(IoError{
        OsError::from_errno(errno, "copying " + name + " into the container")});
  }

  Result<void> put_file(const Entry& entry, int dir, const std::string& base,
                        std::uint64_t mode, Owner owner, Sha256& digest) {
    const int flags =
        O_CREAT | O_WRONLY | O_TRUNC | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd out(::openat(dir, base.c_str(), flags, 0600));
    if (!out.valid() && errno == EEXIST && remove_entry(dir, base)) {
      out = UniqueFd(::openat(dir, base.c_str(), flags, 0600));
    }
    const UniqueFd in(
        ::open(entry.host.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!out.valid() || !in.valid()) {
      return failure(base);
    }
    std::array<char, 65536> buffer{};
    std::uint64_t total = 0;
    for (;;) {
      if (stopped_) {
        ORVANE_TRY_VOID(stopped_());
      }
      const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        return failure(base);
      }
      if (n == 0) {
        break;
      }
      const std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
      digest.update(chunk);
      for (std::size_t done = 0; done < chunk.size();) {
        const ssize_t w =
            ::write(out.get(), chunk.data() + done, chunk.size() - done);
        if (w < 0) {
          if (errno == EINTR) {
            continue;
          }
          return failure(base);
        }
        done += static_cast<std::size_t>(w);
      }
      total += static_cast<std::uint64_t>(n);
    }
    // The header promised st_size bytes; a file that changed while read
    // would give a stream buildah never writes.
    if (total != static_cast<std::uint64_t>(entry.st.st_size)) {
      errno = EAGAIN;
      return failure(base);
    }
    if (const std::size_t rest = total % kBlock; rest != 0) {
      digest.update(std::string(kBlock - rest, '\0'));
    }
    if (::fchown(out.get(), owner.uid, owner.gid) != 0 ||
        ::fchmod(out.get(), static_cast<mode_t>(mode)) != 0) {
      return failure(base);
    }
    return {};
  }

  int target_;
  std::optional<Owner> owner_;
  std::optional<std::uint64_t> chmod_;
  const std::function<Result<void>()>& stopped_;
  std::vector<Directory> directories_;
};

// The working-directory join and "must be a directory" rule of buildah's
// add: a relative destination is under the working directory; one naming
// the working directory itself is a directory.
struct Destination {
  std::string path;  // absolute, clean
  bool must_be_directory = false;
};

Destination destination_of(const ContextCopy& copy) {
  std::string destination = copy.destination;
  if (destination.empty() || destination.front() != '/') {
    const bool slash = destination.empty() || destination.ends_with('/');
    destination = clean_path("/" + copy.workdir + "/" + destination);
    if (slash) {
      destination += '/';
    }
  }
  Destination out;
  out.must_be_directory = copy.sources.size() > 1 ||
                          destination.ends_with('/') ||
                          destination == copy.workdir;
  out.path = clean_path(destination);
  return out;
}

}  // namespace

Result<std::optional<CopiedHere>> copy_into_root(
    const std::filesystem::path& root, const ContextCopy& copy,
    const std::function<Result<void>()>& stopped) {
  const std::optional<CopiedHere> none;
  const auto owner = numeric_owner(copy.chown, copy.from_stage);
  const auto chmod = octal_mode(copy.chmod);
  if (!owner || !chmod || copy.sources.empty()) {
    return none;
  }
  // The copier names owners from the context's account files, if it has
  // any: not reproduced.
  struct stat st {};
  for (const char* accounts : {"etc/passwd", "etc/group"}) {
    if (!copy.from_stage &&
        (::lstat((copy.context / accounts).c_str(), &st) == 0 ||
         errno != ENOENT)) {
      return none;
    }
  }
  const UniqueFd source_root(
      ::open(copy.context.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!source_root.valid()) {
    return none;
  }
  auto rules = layer_cache::IgnoreRules::parse("");
  if (copy.ignore_file) {
    std::ifstream in(*copy.ignore_file, std::ios::binary);
    if (!in) {
      return none;
    }
    std::ostringstream text;
    text << in.rdbuf();
    rules = layer_cache::IgnoreRules::parse(text.str());
    if (!rules.exact()) {
      return none;
    }
  }
  std::vector<Item> items;
  Collector collector(copy.context, source_root.get(), copy.from_stage, rules,
                      *owner);
  const std::string context_prefix = copy.context.string() + "/";
  for (const auto& source : copy.sources) {
    if (source.find_first_of("*?[\\") != std::string::npos) {
      return none;
    }
    // Relative to where sources are read.
    std::string relative = source;
    if (!copy.from_stage) {
      if (source == copy.context.string()) {
        relative = ".";
      } else if (source.starts_with(context_prefix)) {
        relative = source.substr(context_prefix.size());
      } else {
        return none;
      }
    }
    while (relative.starts_with('/')) {
      relative.erase(0, 1);
    }
    auto item = collector.collect(relative.empty() ? "." : relative);
    if (!item) {
      return none;
    }
    items.push_back(std::move(*item));
  }

  // Where the copy lands: a single file may take the destination's name.
  const auto destination = destination_of(copy);
  const bool can_be_file = items.size() == 1 && !items.front().directory;
  const bool must_be_directory = destination.must_be_directory ||
                                 (items.size() == 1 && items.front().directory);
  const UniqueFd root_fd(
      ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd.valid()) {
    return fail(
        IoError{OsError::from_errno(errno, "opening the container's root")});
  }
  std::string target = destination.path;
  std::string rename;
  {
    const UniqueFd existing = open_in_root(root_fd.get(), target, O_PATH);
    struct stat found {};
    if (existing.valid()) {
      if (::fstat(existing.get(), &found) != 0) {
        return none;
      }
      if (S_ISREG(found.st_mode)) {
        if (must_be_directory) {
          return none;  // buildah's error says it
        }
        rename = fs::path(target).filename().string();
        target = fs::path(target).parent_path().string();
      } else if (!S_ISDIR(found.st_mode)) {
        return none;
      }
    } else if (errno != ENOENT) {
      return none;
    } else if (!must_be_directory && can_be_file) {
      rename = fs::path(target).filename().string();
      target = fs::path(target).parent_path().string();
    }
  }
  // The directories to make: every one on the way must be a directory or
  // plainly missing (no dangling link).
  std::vector<std::string> missing;
  {
    std::string prefix;
    for (const auto& component : path_elements(target)) {
      const std::string parent = prefix.empty() ? "/" : prefix;
      prefix += "/" + component;
      if (!missing.empty()) {
        missing.push_back(prefix);
        continue;
      }
      if (open_in_root(root_fd.get(), prefix, O_PATH | O_DIRECTORY).valid()) {
        continue;
      }
      const UniqueFd parent_fd =
          open_in_root(root_fd.get(), parent, O_PATH | O_DIRECTORY);
      struct stat st_component {};
      if (!parent_fd.valid() ||
          ::fstatat(parent_fd.get(), component.c_str(), &st_component,
                    AT_SYMLINK_NOFOLLOW) == 0 ||
          errno != ENOENT) {
        return none;
      }
      missing.push_back(prefix);
    }
  }

  // Directories made on the way are root's unless --chown says otherwise.
  const Owner made_owner = owner->value_or(Owner{});
  for (const auto& directory : missing) {
    const auto slash = directory.rfind('/');
    const std::string parent = slash == 0 ? "/" : directory.substr(0, slash);
    const std::string name = directory.substr(slash + 1);
    const UniqueFd parent_fd =
        open_in_root(root_fd.get(), parent, O_RDONLY | O_DIRECTORY);
    if (!parent_fd.valid() ||
        ::mkdirat(parent_fd.get(), name.c_str(), 0700) != 0 ||
        ::fchownat(parent_fd.get(), name.c_str(), made_owner.uid,
                   made_owner.gid, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fchmodat(parent_fd.get(), name.c_str(), 0755, 0) != 0) {
      return fail(IoError{OsError::from_errno(
          errno, "making " + directory + " in the container")});
    }
  }
  const UniqueFd target_fd =
      open_in_root(root_fd.get(), target, O_RDONLY | O_DIRECTORY);
  if (!target_fd.valid()) {
    return fail(IoError{
        OsError::from_errno(errno, "opening " + target + " in the container")});
  }

  Writer writer(target_fd.get(), *owner, *chmod, stopped);
  std::vector<std::string> digests;
  for (const auto& item : items) {
    Sha256 digest;
    for (const auto& entry : item.entries) {
      const std::string& name = rename.empty() ? entry.name : rename;
      ORVANE_TRY_VOID(writer.put(entry, name, digest));
    }
    ORVANE_TRY_VOID(writer.finish());
    digest.update(std::string(2 * kBlock, '\0'));
    digests.push_back((item.directory ? "dir:" : "file:") + digest.hex());
  }
  const bool one_directory = items.size() == 1 && items.front().directory;
  if (digests.size() == 1) {
    return std::optional<CopiedHere>(CopiedHere{
        digests.front().substr(digests.front().find(':') + 1), one_directory});
  }
  return std::optional<CopiedHere>(CopiedHere{
      layer_cache::sha256_hex(text::join(digests, ",")), one_directory});
}

}  // namespace orvane_builder::image_build
