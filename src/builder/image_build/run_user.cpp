#include "builder/image_build/run_user.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <limits>
#include <vector>

#include "builder/buildah/process.hpp"
#include "builder/image_build/copy_owners.hpp"
#include "builder/text.hpp"

namespace orvane_builder::image_build {
namespace {

using buildah::UniqueFd;

// buildah reads the files with Go's line scanner, which stops at a line
// longer than its 64 KiB buffer; such files are left to it. Account files
// are small: a bigger one is left to it too.
constexpr std::size_t kLongLine = 64 * 1024 - 2;
constexpr std::size_t kLargeFile = 4 * 1024 * 1024;

// The lines of the account file `path` as buildah's reader gets them,
// opened in the container's root as its chrooted reader opens them. None
// for a missing file (its reader prints nothing then); nullopt when the
// file is not a plain one or cannot be read.
std::optional<std::vector<std::string>> account_lines(int root,
                                                      const char* path) {
  const UniqueFd fd = open_in_root(root, path, O_RDONLY | O_NONBLOCK);
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return std::vector<std::string>{};
    }
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::size_t>(st.st_size) > kLargeFile) {
    return std::nullopt;
  }
  std::string text;
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      return std::nullopt;
    }
    if (n == 0) {
      break;
    }
    text.append(buffer.data(), static_cast<std::size_t>(n));
    if (text.size() > kLargeFile) {
      return std::nullopt;
    }
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    std::string line = text.substr(start, end - start);
    if (line.size() > kLongLine) {
      return std::nullopt;
    }
    if (line.ends_with('\r')) {
      line.pop_back();
    }
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// A 32-bit ID in decimal digits, as Go's strconv.ParseUint(s, 10, 32).
std::optional<std::uint32_t> id_of(std::string_view digits) {
  std::uint64_t value = 0;
  const auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc{} ||
      end != digits.data() + digits.size() ||
      value > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

struct Account {
  std::string_view name;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

// The entries of /etc/passwd up to the first line its reader cannot
// parse: it stops there.
std::vector<Account> passwd_entries(const std::vector<std::string>& lines) {
  std::vector<Account> out;
  for (const auto& line : lines) {
    const auto fields = text::split(line, ':');
    if (fields.size() != 7) {
      break;
    }
    const auto uid = id_of(fields[2]);
    const auto gid = id_of(fields[3]);
    if (!uid || !gid) {
      break;
    }
    out.push_back({fields[0], *uid, *gid});
  }
  return out;
}

// Whether a group lists `name` among its users, as the reader tells it:
// by substring, up to the first line it cannot parse.
bool lists_user(const std::vector<std::string>& group_lines,
                std::string_view name) {
  for (const auto& line : group_lines) {
    const auto fields = text::split(line, ':');
    if (fields.size() != 4 || !id_of(fields[2])) {
      return false;
    }
    if (fields[3].find(name) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

const Account* first_with_uid(const std::vector<Account>& accounts,
                              std::uint32_t uid) {
  for (const auto& account : accounts) {
    if (account.uid == uid) {
      return &account;
    }
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> numeric_run_user(int root,
                                            std::string_view userspec) {
  if (userspec.find(':') != std::string_view::npos) {
    return std::nullopt;  // buildah reads only the home directory then
  }
  const auto passwd_lines = account_lines(root, "/etc/passwd");
  if (!passwd_lines) {
    return std::nullopt;
  }
  const auto accounts = passwd_entries(*passwd_lines);
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  if (const auto number = id_of(userspec.empty() ? "0" : userspec)) {
    // A UID: the group of its first account, else 0.
    uid = *number;
    if (const Account* account = first_with_uid(accounts, uid)) {
      gid = account->gid;
    }
  } else {
    const Account* named = nullptr;
    for (const auto& account : accounts) {
      if (account.name == userspec) {
        named = &account;
        break;
      }
    }
    if (named == nullptr) {
      return std::nullopt;  // buildah's error says it
    }
    uid = named->uid;
    gid = named->gid;
  }
  // Supplementary groups are those listing the name of the UID's first
  // account; `--user` with a group would drop them.
  if (const Account* account = first_with_uid(accounts, uid)) {
    const auto group_lines = account_lines(root, "/etc/group");
    if (!group_lines || lists_user(*group_lines, account->name)) {
      return std::nullopt;
    }
  }
  return std::to_string(uid) + ":" + std::to_string(gid);
}

}  // namespace orvane_builder::image_build
