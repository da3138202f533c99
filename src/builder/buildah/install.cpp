/*
 * Finds a buildah executable and checks that it is new enough. Candidate paths, taken from the
 * options or from a fixed list and deduplicated, are tried in order before a PATH search; each
 * regular file found is run with `--version`, and the answer is remembered in a JSON memo under
 * the home directory, keyed by the file's path and identity. ensure turns the search into
 * BuildahMissing or BuildahTooOld, comparing dotted numeric versions. The home directory comes
 * from HOME, or from the account database, and the install advice comes from the distribution ID
 * in the release files.
 */
#include "builder/buildah/install.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>

#include "builder/buildah/process.hpp"
#include "builder/file_io.hpp"
#include "builder/log.hpp"
#include "builder/text.hpp"

namespace orvane_builder::buildah {
namespace {

struct Captured {
  std::string out;
  std::string err;
  int exit_code = 0;
};

class CapturingReceiver : public OutputReceiver {
 public:
  explicit CapturingReceiver(Captured& captured) : captured_(captured) {}
  void on_output(Stream stream, std::string_view chunk) override {
    (stream == Stream::out ? captured_.out : captured_.err).append(chunk);
  }
  void on_read_error(Stream, const OsError&) override {}

 private:
  Captured& captured_;
};

// No cancellation is passed, so this waits for the child to end; a failure other than IoError
// becomes an OsError with code 0 that carries its display text.
std::expected<Captured, OsError> run_captured(
    const std::string& program, const std::vector<std::string>& args,
    const SpawnOptions& options) {
  ORVANE_TRY_ASSIGN(auto child, ChildProcess::spawn(program, args, options));
  Captured captured;
  CapturingReceiver receiver(captured);
  auto status = child.communicate(receiver);
  if (!status) {
    const auto* io = status.error().get_if<IoError>();
    return std::unexpected(
        io != nullptr ? io->error : OsError{0, status.error().display()});
  }
  captured.exit_code = exit_code_from_status(*status);
  return captured;
}

std::optional<std::string> account_home_directory() {
  // sysconf may return -1 when there is no limit, so 16384 bytes is used instead.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  // On ERANGE the buffer doubles until it reaches at least 1 MiB; after that the last result is
  // used, and a failed or empty lookup leaves result null.
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(),
                      &result) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (result == nullptr || result->pw_dir == nullptr) {
    return std::nullopt;
  }
  return std::string(result->pw_dir);
}

// The value of the first line that starts with `key` ("ID="): quotes around
// it removed, lower-cased.
std::optional<std::string> release_value(std::string_view content,
                                         std::string_view key) {
  // The key must start the line, so "ID=" does not match "VERSION_ID=". Example: `ID="Ubuntu"`
  // gives "ubuntu".
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string_view::npos) {
      end = content.size();
    }
    std::string_view line = content.substr(start, end - start);
    start = end + 1;
    // Strips the carriage return of files with CRLF line ends.
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (!line.starts_with(key)) {
      continue;
    }
    std::string_view value = line.substr(key.size());
    // Every leading and trailing double quote is removed, not just one pair.
    while (!value.empty() && value.front() == '"') {
      value.remove_prefix(1);
    }
    while (!value.empty() && value.back() == '"') {
      value.remove_suffix(1);
    }
    return text::to_lower_ascii(value);
  }
  return std::nullopt;
}

std::optional<std::string> distribution_id(const ReleaseFiles& files) {
  if (auto os = read_text_file(files.os_release)) {
    if (auto id = release_value(*os, "ID=")) {
      return id;
    }
  }
  // lsb-release is read only when os-release is unreadable or has no ID line.
  if (auto lsb = read_text_file(files.lsb_release)) {
    return release_value(*lsb, "DISTRIB_ID=");
  }
  return std::nullopt;
}

constexpr std::string_view kGeneralAdvice =
    "Install buildah using your distribution's package manager.\n"
    "Common commands:\n"
    "- Debian/Ubuntu: sudo apt install buildah\n"
    "- Fedora/RHEL: sudo dnf install buildah\n"
    "- Arch: sudo pacman -S buildah\n"
    "- openSUSE: sudo zypper install buildah";

std::string advice_for(std::string_view id) {
  // Rows are padded to five names with empty views.
  struct Entry {
    std::string_view ids[5];
    std::string_view advice;
  };
  static constexpr Entry kTable[] = {
      {{"ubuntu", "debian", "pop", "mint", "elementary"},
       "Install with: sudo apt install buildah"},
      {{"fedora", "rhel", "centos", "rocky", "alma"},
       "Install with: sudo dnf install buildah"},
      {{"arch", "manjaro", "endeavouros"},
       "Install with: sudo pacman -S buildah"},
      {{"opensuse", "suse"}, "Install with: sudo zypper install buildah"},
      {{"alpine"}, "Install with: sudo apk add buildah"},
      {{"gentoo"}, "Install with: sudo emerge app-containers/buildah"},
      {{"void"}, "Install with: sudo xbps-install buildah"},
  };
  for (const auto& entry : kTable) {
    for (const auto candidate : entry.ids) {
      // Without the empty check, an unknown distribution, passed as "", would match the padding of
      // a short row and get that row's advice.
      if (!candidate.empty() && candidate == id) {
        return std::string(entry.advice);
      }
    }
  }
  return std::string(kGeneralAdvice);
}

// Dotted unsigned 32-bit numbers before the first "-"; nullopt if unreadable.
std::optional<std::vector<std::uint32_t>> version_numbers(
    std::string_view version) {
  // Example: "1.33.2-dev" gives {1, 33, 2}; "1.x" or a piece above UINT32_MAX gives nullopt.
  version = version.substr(0, version.find('-'));
  std::vector<std::uint32_t> numbers;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = version.find('.', start);
    const std::string_view piece = version.substr(
        start,
        dot == std::string_view::npos ? std::string_view::npos : dot - start);
    std::uint64_t value = 0;
    if (!text::parse_unsigned(piece, UINT32_MAX, value)) {
      return std::nullopt;
    }
    numbers.push_back(static_cast<std::uint32_t>(value));
    if (dot == std::string_view::npos) {
      return numbers;
    }
    start = dot + 1;
  }
}

}  // namespace

std::optional<std::filesystem::path> choose_home_directory(
    std::optional<std::string_view> home_env,
    std::optional<std::string_view> account_home) {
  // An empty HOME counts as unset, so the account's home is used instead.
  if (home_env && !home_env->empty()) {
    return std::filesystem::path(*home_env);
  }
  if (account_home && !account_home->empty()) {
    return std::filesystem::path(*account_home);
  }
  return std::nullopt;
}

InstallerOptions InstallerOptions::from_environment() {
  InstallerOptions options;
  const char* home = std::getenv("HOME");
  const auto account = account_home_directory();
  options.home = choose_home_directory(
      home != nullptr ? std::optional<std::string_view>(home) : std::nullopt,
      account ? std::optional<std::string_view>(*account) : std::nullopt);
  return options;
}

BuildahInstaller::BuildahInstaller()
    : BuildahInstaller(InstallerOptions::from_environment()) {}

BuildahInstaller::BuildahInstaller(InstallerOptions options)
    : options_(std::move(options)),
      install_dir_(options_.home
                       ? *options_.home / ".orvane" / "bin"
                       : std::filesystem::path("/usr/local/lib/orvane")) {}

std::vector<std::filesystem::path> BuildahInstaller::candidate_paths() const {
  std::vector<std::filesystem::path> all;
  if (options_.candidates) {
    all = *options_.candidates;
  } else {
    all.push_back(install_dir_ / "buildah");
    if (options_.home) {
      all.push_back(*options_.home / ".orvane" / "bin" / "buildah");
    }
    all.emplace_back("/usr/local/lib/orvane/buildah");
    all.emplace_back("/usr/bin/buildah");
    all.emplace_back("/usr/local/bin/buildah");
    all.emplace_back("/bin/buildah");
  }
  // Keeps the first occurrence and the order. Example: with a home, install_dir_/buildah and the
  // home candidate are the same path; without one, install_dir_/buildah equals
  // /usr/local/lib/orvane/buildah. Paths compare lexically, not by filesystem identity.
  std::vector<std::filesystem::path> unique;
  for (auto& p : all) {
    bool seen = false;
    for (const auto& u : unique) {
      seen = seen || u == p;
    }
    if (!seen) {
      unique.push_back(std::move(p));
    }
  }
  return unique;
}

std::optional<BuildahInstallation> BuildahInstaller::find_existing() const {
  for (const auto& path : candidate_paths()) {
    log::trace(log::kInstall, "Checking for buildah at: " + path.string());
    std::error_code ec;
    // Follows symlinks; a stat error counts as no file.
    if (!std::filesystem::is_regular_file(path, ec)) {
      continue;
    }
    auto version = known_version(path);
    if (version) {
      log::debug(log::kInstall, "Found buildah at " + path.string() +
                                   " (version " + *version + ")");
      return BuildahInstallation{path, std::move(*version)};
    }
    // A candidate whose version cannot be read does not stop the search; the next one is tried.
    log::debug(log::kInstall,
               "Found buildah at " + path.string() +
                   " but couldn't get version: " + version.error().display());
  }

  // PATH is searched only after every candidate has failed; a PATH hit without a readable version
  // ends the search with nothing.
  auto found = find_in_path("buildah", options_.search_path);
  if (!found) {
    return std::nullopt;
  }
  auto version = known_version(*found);
  if (!version) {
    log::debug(log::kInstall,
               "Found buildah in PATH at " + *found +
                   " but couldn't get version: " + version.error().display());
    return std::nullopt;
  }
  log::debug(log::kInstall, "Found buildah in PATH at " + *found + " (version " +
                               *version + ")");
  return BuildahInstallation{*found, std::move(*version)};
}

Result<std::string> BuildahInstaller::get_version(
    const std::filesystem::path& path) const {
  // A bare name would be looked up in PATH; a candidate is a file here.
  std::string program = path.string();
  // Prefixing "./" makes the spawn run the file as a path instead of looking the name up in PATH.
  if (program.find('/') == std::string::npos) {
    program = "./" + program;
  }
  auto run = run_captured(program, {"--version"}, {});
  if (!run) {
    return fail(BuildahExecutionFailed{run.error().message});
  }
  if (run->exit_code != 0) {
    const std::string err = text::to_utf8_lossy(run->err);
    return fail(BuildahExecutionFailed{"buildah --version failed: " +
                                       std::string(text::trim_unicode(err))});
  }
  return parse_version(text::to_utf8_lossy(run->out));
}

namespace {

// What changes when a file is replaced or rewritten.
nlohmann::json file_identity(const struct stat& st) {
  const auto ns = [](const timespec& t) {
    // Example: 2 s and 5 ns give 2000000005.
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
  };
  // Device, inode, size, mtime and ctime: a change to any of them makes a remembered entry stale.
  return {static_cast<std::uint64_t>(st.st_dev),
          static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_size), ns(st.st_mtim),
          ns(st.st_ctim)};
}

}  // namespace

Result<std::string> BuildahInstaller::known_version(
    const std::filesystem::path& path) const {
  struct stat st {};
  // Without a home or a stat result there is nowhere to key a memo, so buildah is asked every
  // time.
  if (!options_.home || ::stat(path.c_str(), &st) != 0) {
    return get_version(path);
  }
  const auto memo = *options_.home / ".orvane" / "buildah-version";
  const nlohmann::json identity = file_identity(st);
  if (const auto text = read_text_file(memo)) {
    // Parsing without exceptions yields a discarded value for bad JSON, which fails is_object and
    // falls through to asking buildah.
    const auto known = nlohmann::json::parse(*text, nullptr, false);
    if (known.is_object() && known.value("path", "") == path.string() &&
        known.value("identity", nlohmann::json()) == identity) {
      if (const auto version = known.find("version");
          version != known.end() && version->is_string()) {
        return version->get<std::string>();
      }
    }
  }
  auto version = get_version(path);
  const auto now = ::time(nullptr);
  const auto settled =
      static_cast<std::int64_t>(options_.settled_after.count());
  // The version is remembered only once both timestamps are at least settled_after seconds old; a
  // recently changed file is asked again on each call. The single record is overwritten, so only
  // one path is remembered at a time.
  if (version && now - st.st_mtim.tv_sec >= settled &&
      now - st.st_ctim.tv_sec >= settled) {
    std::error_code ec;
    // A failure to create the directory shows up later as a failed write, which is logged only at
    // debug; the version is returned either way.
    std::filesystem::create_directories(memo.parent_path(), ec);
    const nlohmann::json record = {
        {"path", path.string()}, {"identity", identity}, {"version", *version}};
    if (!write_file_atomically(memo, record.dump() + "\n")) {
      log::debug(log::kInstall,
                 "Cannot remember the buildah version in " + memo.string());
    }
  }
  return version;
}

Result<BuildahInstallation> BuildahInstaller::ensure() const {
  auto found = find_existing();
  if (!found) {
    log::warn(log::kInstall, "Buildah not found on system");
    return fail(BuildahMissing{options_.release_files.os_release,
                               options_.release_files.lsb_release});
  }
  // An unreadable found version fails this check and is reported as too old.
  if (!version_at_least(found->version, min_version())) {
    log::warn(log::kInstall, "Found buildah " + found->version +
                                 " but minimum required version is " +
                                 std::string(min_version()));
    return fail(BuildahTooOld{found->version, std::string(min_version())});
  }
  log::info(log::kInstall,
            "Using buildah " + found->version + " at " + found->path.string());
  return std::move(*found);
}

std::optional<std::string> find_in_path(
    std::string_view name, const std::optional<std::string>& search_path) {
  std::string path;
  // The search_path option overrides the PATH variable; the built-in list is used only when PATH
  // is unset, not when it is empty.
  if (search_path) {
    path = *search_path;
  } else if (const char* env = std::getenv("PATH"); env != nullptr) {
    path = env;
  } else {
    path = "/usr/local/bin:/usr/bin:/bin";
  }
  auto found = find_program(name, path);
  if (!found) {
    return std::nullopt;
  }
  return std::move(*found);
}

// Example: "buildah version 1.33.2 (image-spec 1.1.0)" gives "1.33.2". The word is found
// case-insensitively in a lowered copy whose offsets match the original, and the version is the
// run of letters, digits, dots and dashes after it.
Result<std::string> parse_version(std::string_view output) {
  const std::string_view trimmed = text::trim_unicode(output);
  const auto failure = [&] {
    return fail(BuildahVersionParse{"Could not parse version from: " +
                                    std::string(trimmed)});
  };
  const std::string lowered = text::to_lower_ascii(trimmed);
  const std::size_t word = lowered.find("version");
  if (word == std::string::npos) {
    return failure();
  }
  const std::string_view rest = text::trim_start_unicode(
      trimmed.substr(word + std::string_view("version").size()));
  std::size_t length = 0;
  while (length < rest.size()) {
    const char c = rest[length];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) {
      break;
    }
    ++length;
  }
  std::string_view version = rest.substr(0, length);
  // Trailing dashes are dropped, and a result without a dot, such as "5", is refused.
  while (!version.empty() && version.back() == '-') {
    version.remove_suffix(1);
  }
  if (version.empty() || version.find('.') == std::string_view::npos) {
    return failure();
  }
  return std::string(version);
}

bool version_at_least(std::string_view found, std::string_view required) {
  const auto have = version_numbers(found);
  if (!have) {
    return false;
  }
  // The minimum is ours and always readable; an unreadable one admits all.
  const auto need =
      version_numbers(required).value_or(std::vector<std::uint32_t>{});
  // Vectors compare element by element, and a shorter prefix is smaller: "1.34" passes a minimum
  // of "1.33.2", while "1.33" fails a minimum of "1.33.0".
  return *have >= need;
}

std::string install_instructions(const ReleaseFiles& files) {
  const auto id = distribution_id(files);
  // An unknown distribution gets the general advice.
  return advice_for(id ? *id : std::string_view());
}

}  // namespace orvane_builder::buildah
