/*
 * Resolves COPY, ADD and bind-mount sources to host paths inside the build context and refuses
 * those that climb or link out of it. resolve_context_source first folds "." and ".." without
 * touching the disk, then stays_inside walks the remaining components against the real filesystem.
 * It follows each symbolic link: a relative target is spliced into the pending queue, an absolute
 * one must lie under the context, and it gives up after kMaxLinkHops. Patterns, missing entries
 * and unreadable links are let through so that buildah reports them itself. The other helpers find
 * the ignore file and pick out remote ADD sources.
 */
#include "builder/image_build/context_source.hpp"

#include <deque>
#include <system_error>
#include <vector>

#include "builder/image_build/container_path.hpp"

namespace orvane_builder::image_build {
namespace {

namespace fs = std::filesystem;

// Cap on links followed while resolving one source; past it the path is taken for a loop.
constexpr int kMaxLinkHops = 40;

std::deque<std::string> split(std::string_view path) {
  const auto elements = path_elements(path);
  return {elements.begin(), elements.end()};
}

// A component holding "*", "?" or "[" is a glob pattern.
bool has_glob(std::string_view part) {
  return part.find_first_of("*?[") != std::string_view::npos;
}

fs::path join(const fs::path& context, const std::vector<std::string>& parts) {
  fs::path out = context;
  for (const auto& part : parts) {
    out /= part;
  }
  return out;
}

// Components of `inner` below `outer`, or nullopt when it is not inside.
std::optional<std::vector<std::string>> inside(const fs::path& outer,
                                               std::string_view inner) {
  const std::string base = outer.string();
  const std::string cleaned = clean_path(inner);
  // A target equal to the context is its top, so it has no components below it.
  if (cleaned == base) {
    return std::vector<std::string>{};
  }
  std::string_view rest = cleaned;
  // With the context "/" every cleaned absolute path is inside, so the prefix test is skipped.
  // Otherwise the byte after the prefix must be "/", so "/ctx" does not claim "/ctx2/a".
  if (base != "/") {
    if (cleaned.size() <= base.size() ||
        cleaned.compare(0, base.size(), base) != 0 ||
        cleaned[base.size()] != '/') {
      return std::nullopt;
    }
    rest.remove_prefix(base.size());
  }
  const auto parts = split(rest);
  return std::vector<std::string>(parts.begin(), parts.end());
}

// Follows the symbolic links along `parts`; true when they stay inside.
bool stays_inside(const fs::path& context, std::deque<std::string> pending) {
  std::vector<std::string> resolved;
  int hops = 0;
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part == ".") {
      continue;
    }
    // ".." drops the last resolved component; with nothing resolved it would leave the context.
    if (part == "..") {
      if (resolved.empty()) {
        return false;
      }
      resolved.pop_back();
      continue;
    }
    if (has_glob(part)) {
      return true;  // buildah expands the pattern inside the context
    }
    // symlink_status looks at the entry itself, not at what a link points to.
    const fs::path candidate = join(context, resolved) / part;
    std::error_code ec;
    const auto status = fs::symlink_status(candidate, ec);
    if (ec || !fs::is_symlink(status)) {
      if (ec) {
        return true;  // missing: buildah reports it
      }
      resolved.push_back(std::move(part));
      continue;
    }
    if (++hops > kMaxLinkHops) {
      return true;  // a loop: buildah reports it
    }
    const fs::path target = fs::read_symlink(candidate, ec);
    if (ec) {
      return true;
    }
    const std::string target_text = target.string();
    // An absolute target is taken as a host path: its components below the context replace
    // everything resolved so far. With context /ctx, a link to /ctx/b/c gives {b, c}, and a link
    // to /etc gives false.
    if (target.is_absolute()) {
      auto within = inside(context, target_text);
      if (!within) {
        return false;
      }
      resolved = std::move(*within);
    } else {
      auto target_parts = split(target_text);
      pending.insert(pending.begin(), target_parts.begin(), target_parts.end());
    }
  }
  return true;
}

}  // namespace

bool is_missing_context_source(std::string_view source,
                               const fs::path& resolved) {
  if (has_glob(source)) {
    return false;
  }
  std::error_code ec;
  const auto status = fs::symlink_status(resolved, ec);
  // symlink_status does not follow links, so a dangling link counts as present. An error other
  // than absence leaves the type not not_found, so it returns false.
  return status.type() == fs::file_type::not_found;
}

Result<std::string> resolve_context_source(const fs::path& context,
                                           std::string_view source) {
  std::deque<std::string> parts;
  for (auto& part : split(source)) {
    if (part == ".") {
      continue;
    }
    // ".." is folded lexically first, so "a/../../b" fails here before anything on disk is read.
    if (part == "..") {
      if (parts.empty()) {
        return fail(PathEscape{std::string(source)});
      }
      parts.pop_back();
      continue;
    }
    parts.push_back(std::move(part));
  }
  if (!stays_inside(context, parts)) {
    return fail(PathEscape{std::string(source)});
  }
  std::string out = context.string();
  for (const auto& part : parts) {
    // Avoids a doubled slash when the context is "/".
    if (out.back() != '/') {
      out += '/';
    }
    out += part;
  }
  return out;
}

std::optional<fs::path> find_ignore_file(
    const fs::path& context, const std::optional<fs::path>& dockerfile) {
  std::error_code ec;
  if (dockerfile) {
    // += appends to the file name, so "Dockerfile" gives "Dockerfile.dockerignore" in the same
    // directory.
    fs::path own = *dockerfile;
    own += ".dockerignore";
    if (fs::is_regular_file(own, ec)) {
      return own;
    }
  }
  // The context's .containerignore wins over its .dockerignore; an error while checking counts as
  // no file.
  for (const char* name : {".containerignore", ".dockerignore"}) {
    const fs::path candidate = context / name;
    if (fs::is_regular_file(candidate, ec)) {
      return candidate;
    }
  }
  return std::nullopt;
}

bool is_remote_source(std::string_view source) {
  for (const std::string_view prefix :
       {"http://", "https://", "git@", "git://"}) {
    // substr clamps to the source's length, so a source shorter than the prefix simply does not
    // match.
    if (source.substr(0, prefix.size()) == prefix) {
      return true;
    }
  }
  return false;
}

}  // namespace orvane_builder::image_build
