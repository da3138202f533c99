/*
 * Hashes what COPY or ADD sources could pick up from a build context into one SHA-256 built from
 * ordered fields. Each source is cut back to the fixed directory ahead of its first glob
 * component, and a Walker visits that tree depth first with a stack, recording links, files with
 * their content digests, directories and special files under context-relative names. Directory
 * entries are sorted before they are pushed, so the same tree always gives the same field order
 * and digest. The ignore rules prune entries during the walk, and any read failure makes the whole
 * digest nullopt.
 */
#include "builder/layer_cache/context_digest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "builder/layer_cache/sha256.hpp"

namespace orvane_builder::layer_cache {
namespace {

namespace fs = std::filesystem;

// A backslash is treated as a glob character as well.
bool has_glob(std::string_view part) {
  return part.find_first_of("*?[\\") != std::string_view::npos;
}

// The part of `source` before its first component with a glob character.
fs::path search_root(const fs::path& context, std::string_view source) {
  fs::path root = context;
  const std::string base = context.string();
  std::string_view rest = source.substr(std::min(base.size(), source.size()));
  std::size_t start = 0;
  while (start < rest.size()) {
    std::size_t end = rest.find('/', start);
    if (end == std::string_view::npos) {
      end = rest.size();
    }
    const std::string_view part = rest.substr(start, end - start);
    if (has_glob(part)) {
      break;
    }
    // Empty parts from a leading or doubled slash, and "." parts, add nothing to the root.
    if (!part.empty() && part != ".") {
      root /= std::string(part);
    }
    start = end + 1;
  }
  return root;
}

std::optional<std::string> file_digest(const fs::path& path) {
  // With O_NOFOLLOW, a link put in place of the file after lstat makes the open fail instead of
  // being read through.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    return std::nullopt;
  }
  Sha256 hash;
  std::array<char, 1 << 16> buffer{};
  bool ok = true;
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // An interrupted read is retried; any other read error fails the digest.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) {
      break;
    }
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  if (!ok) {
    return std::nullopt;
  }
  return hash.hex();
}

class Walker {
 public:
  Walker(const fs::path& context, const IgnoreRules* ignore, Sha256& hash)
      : context_(context.string()), ignore_(ignore), hash_(hash) {}

  // Records `top` and everything below it; a link at the top is followed,
  // as COPY follows it.
  bool walk(const fs::path& top) {
    std::vector<fs::path> pending{top};
    // Only the first path popped, the top, is followed when it is a link; links met below it are
    // recorded as links.
    bool follow = true;
    while (!pending.empty()) {
      const fs::path path = std::move(pending.back());
      pending.pop_back();
      if (!record(path, follow, pending)) {
        return false;
      }
      follow = false;
    }
    return true;
  }

 private:
  std::string relative(const fs::path& path) const {
    const std::string text = path.string();
    // A path is cut after the context and its separator, so "/ctx/a" under "/ctx" gives "a"; the
    // context itself gives ".".
    if (text.size() <= context_.size() + 1) {
      return ".";
    }
    return text.substr(context_.size() + (context_ == "/" ? 0 : 1));
  }

  bool record(const fs::path& path, bool follow,
              std::vector<fs::path>& pending) {
    const std::string rel = relative(path);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      // A path that does not exist is hashed as missing rather than failing, so creating it later
      // changes the digest.
      if (errno == ENOENT || errno == ENOTDIR) {
        hash_.field("missing").field(rel);
        return true;
      }
      return false;
    }
    // The permission bits include setuid, setgid and sticky; the file type bits are left out here.
    const std::string mode = std::to_string(st.st_mode & 07777);
    if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      const fs::path target = fs::read_symlink(path, ec);
      if (ec) {
        return false;
      }
      hash_.field("link").field(rel).field(target.string());
      // The target text is hashed even when the link is followed; the resolved path is then
      // walked, and a target that cannot be resolved is marked dangling.
      if (follow) {
        // The source itself was checked to stay inside the context.
        const fs::path resolved = fs::canonical(path, ec);
        if (ec) {
          hash_.field("dangling");
          return true;
        }
        pending.push_back(resolved);
      }
      return true;
    }
    if (S_ISREG(st.st_mode)) {
      const auto digest = file_digest(path);
      if (!digest) {
        return false;
      }
      // Type, name, mode and size go ahead of the content digest.
      hash_.field("file").field(rel).field(mode).field(
          std::to_string(st.st_size));
      hash_.field(*digest);
      return true;
    }
    if (!S_ISDIR(st.st_mode)) {
      // For any other type only the file-type bits are hashed and nothing is read.
      hash_.field("special").field(rel).field(
          std::to_string(st.st_mode & S_IFMT));
      return true;
    }
    hash_.field("dir").field(rel).field(mode);
    std::error_code ec;
    std::vector<std::string> names;
    for (auto it = fs::directory_iterator(path, ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    if (ec) {
      return false;
    }
    std::sort(names.begin(), names.end());
    // Pushed in reverse so that they come off the stack in name order.
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      const fs::path child = path / *it;
      // An excluded file is always skipped; an excluded directory is still walked when some
      // exception exists, since an exception may bring back files below it.
      if (ignore_ != nullptr && ignore_->excludes(relative(child))) {
        // Below an excluded directory only an exception can bring files
        // back; only then is it worth a look.
        struct stat child_st {};
        const bool is_dir =
            ::lstat(child.c_str(), &child_st) == 0 && S_ISDIR(child_st.st_mode);
        if (!is_dir || !ignore_->has_exceptions()) {
          continue;
        }
      }
      pending.push_back(child);
    }
    return true;
  }

  std::string context_;
  const IgnoreRules* ignore_;
  Sha256& hash_;
};

}  // namespace

std::optional<std::string> digest_context_sources(
    const fs::path& context, const std::vector<std::string>& sources,
    const IgnoreRules* ignore) {
  Sha256 hash;
  Walker walker(context, ignore, hash);
  for (const auto& source : sources) {
    // The source text after the context prefix is hashed, so the same tree reached through a
    // different source text gives a different digest.
    hash.field("source").field(
        source.substr(std::min(context.string().size(), source.size())));
    // One unreadable path makes the whole result nullopt, so no digest is built from part of the
    // sources.
    if (!walker.walk(search_root(context, source))) {
      return std::nullopt;
    }
  }
  return hash.hex();
}

}  // namespace orvane_builder::layer_cache
