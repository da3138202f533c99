/*
 * Keeps a JSON record of what a running build has made, and removes what builds that died left
 * behind. BuildRecord takes an exclusive flock on its lock file when constructed and holds it
 * until destruction, rewriting the JSON whole after each change. remove_dead_builds treats a
 * record whose lock it can take as dead, removes what it names through the command runner and the
 * filesystem, then deletes the record.
 */
#include "builder/image_build/build_record.hpp"
#include "builder/image_build/storage_reserve.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "builder/file_io.hpp"
#include "builder/log.hpp"

namespace orvane_builder::image_build {
namespace {

namespace fs = std::filesystem;
using buildah::BuildahCommand;

constexpr const char* kRecords = "builds";

// Whether `path` from a record is a directory a build of this user made:
// absolute, named "orvane-build-*", itself a directory (not a link) and
// ours. Anything else a record names is left alone.
bool is_private_directory(const std::string& path) {
  const fs::path p(path);
  // Requiring the path to equal its lexically normal form rejects . and .. components and doubled
  // slashes; lstat keeps a symbolic link from passing as a directory.
  if (!p.is_absolute() || p.lexically_normal() != p ||
      !p.filename().string().starts_with("orvane-build-")) {
    return false;
  }
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == ::geteuid();
}

// O_NOFOLLOW refuses a symbolic link at the lock path; O_CREAT makes a missing lock file, so a
// record without one is still opened.
int open_lock(const fs::path& path) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                0644);
}

// The non-empty strings of the array under key; a missing key or a non-array yields none, and
// non-string items are skipped.
std::vector<std::string> strings(const nlohmann::json& document,
                                 const char* key) {
  std::vector<std::string> out;
  const auto found = document.find(key);
  if (found == document.end() || !found->is_array()) {
    return out;
  }
  for (const auto& item : *found) {
    if (item.is_string() && !item.get_ref<const std::string&>().empty()) {
      out.push_back(item.get<std::string>());
    }
  }
  return out;
}

}  // namespace

unsigned long long process_start_time() {
  const auto read = read_text_file("/proc/self/stat");
  if (!read) {
    return 0;
  }
  const std::string& stat = *read;
  // Field 22; the command name (field 2) may hold blanks and parentheses.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) {
    return 0;
  }
  // The tokens after the last ')' start at field 3: in "12 (a) b) S 1 …" the first token is "S". A
  // non-numeric field 22 gives 0.
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) {
      return std::strtoull(field.c_str(), nullptr, 10);
    }
  }
  return 0;
}

BuildRecord::BuildRecord(const std::optional<fs::path>& directory,
                         std::string build_id)
    : build_id_(std::move(build_id)) {
  if (!directory) {
    return;
  }
  const fs::path records = *directory / kRecords;
  std::error_code ec;
  fs::create_directories(records, ec);
  const fs::path lock_file = records / (build_id_ + ".lock");
  lock_fd_ = ec ? -1 : open_lock(lock_file);
  // LOCK_NB makes flock fail at once, rather than wait, when another process holds this id's lock.
  if (lock_fd_ < 0 || ::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    log::warn(log::kBuilder, "Cannot keep a record of this build in " +
                                 records.string() +
                                 "; if it is killed, what it made stays");
    if (lock_fd_ >= 0) {
      ::close(lock_fd_);
      lock_fd_ = -1;
    }
    return;
  }
  // file_ is set only once the lock is held; every add and remove method and the destructor check
  // it, so a failed setup records nothing.
  lock_file_ = lock_file;
  file_ = records / (build_id_ + ".json");
  write();
}

BuildRecord::~BuildRecord() {
  if (file_) {
    std::error_code ec;
    fs::remove(*file_, ec);
    fs::remove(*lock_file_, ec);
  }
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
  }
}

void BuildRecord::add_container(const std::string& name) {
  // Only a change to the set causes a write: adding a name twice, or removing one never added,
  // does not.
  if (file_ && containers_.insert(name).second) {
    write();
  }
}

void BuildRecord::remove_container(const std::string& name) {
  if (file_ && containers_.erase(name) > 0) {
    write();
  }
}

void BuildRecord::add_image(const std::string& name) {
  if (file_ && images_.insert(name).second) {
    write();
  }
}

void BuildRecord::remove_image(const std::string& name) {
  if (file_ && images_.erase(name) > 0) {
    write();
  }
}

void BuildRecord::add_directory(const std::string& path) {
  if (file_ && directories_.insert(path).second) {
    write();
  }
}

void BuildRecord::write() {
  const nlohmann::json document = {
      {"build_id", build_id_},
      {"pid", static_cast<long>(::getpid())},
      {"start_time", process_start_time()},
      {"containers", containers_},
      {"images", images_},
      {"directories", directories_},
  };
  // The file is replaced whole, so a reader sees a complete document; a failed write is only
  // logged at debug level.
  if (!write_file_atomically(*file_, document.dump() + "\n")) {
    log::debug(log::kBuilder, "Cannot write " + file_->string());
  }
}

std::vector<DeadBuild> remove_dead_builds(
    buildah::CommandRunner& runner, const std::optional<fs::path>& directory,
    const std::optional<fs::path>& graph_root) {
  std::vector<DeadBuild> dead;
  if (!directory) {
    return dead;
  }
  const fs::path records = *directory / kRecords;
  std::error_code ec;
  std::vector<fs::path> files;
  // On error the iteration yields nothing, so a missing records directory means nothing to remove.
  for (const auto& entry : fs::directory_iterator(records, ec)) {
    const std::string name = entry.path().filename().string();
    // write_file_atomically's temporary files end in .tmp-XXXXXX, not .json, so they are skipped.
    if (name.ends_with(".json") && !name.starts_with(".")) {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    fs::path lock_file = file;
    lock_file.replace_extension(".lock");
    const int fd = open_lock(lock_file);
    if (fd < 0) {
      continue;
    }
    // Its build still holds it: alive.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    const auto text = read_text_file(file);
    const auto document =
        text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
    if (document.is_object()) {
      DeadBuild build;
      // A damaged record still has its containers and images removed.
      const auto id = document.find("build_id");
      // A missing or non-string build_id falls back to the file name without .json; a missing pid
      // or start_time stays 0.
      build.build_id = id != document.end() && id->is_string()
                           ? id->get<std::string>()
                           : file.stem().string();
      const auto pid = document.find("pid");
      if (pid != document.end() && pid->is_number_integer()) {
        build.pid = pid->get<long>();
      }
      const auto start = document.find("start_time");
      if (start != document.end() && start->is_number_unsigned()) {
        build.start_time = start->get<unsigned long long>();
      }
      build.containers = strings(document, "containers");
      build.images = strings(document, "images");
      for (const auto& container : build.containers) {
        (void)runner.execute(BuildahCommand::rm(container));
      }
      if (!build.images.empty()) {
        BuildahCommand rmi("rmi");
        for (const auto& image : build.images) {
          rmi.arg(image);
        }
        (void)runner.execute(rmi);
      }
      for (const auto& path : strings(document, "directories")) {
        if (is_private_directory(path)) {
          fs::remove_all(path, ec);
          build.directories.push_back(path);
        }
      }
      // The reserve is removed only when the id is a single path name: not empty, without '/',
      // neither . nor ..
      if (graph_root && !build.build_id.empty() &&
          build.build_id.find('/') == std::string::npos &&
          build.build_id != "." && build.build_id != "..") {
        fs::remove(StorageReserve::path(*graph_root, build.build_id), ec);
      }
      dead.push_back(std::move(build));
    }
    // Both files go while the lock is still held, for each record whose lock was taken.
    fs::remove(file, ec);
    fs::remove(lock_file, ec);
    ::close(fd);
  }
  if (!dead.empty()) {
    // Totals over all dead builds: builds with 1 and 2 containers report 3, and the ids are listed
    // as "id (pid N)" joined by commas.
    std::size_t containers = 0;
    std::size_t images = 0;
    std::size_t directories = 0;
    std::string builds;
    for (const auto& build : dead) {
      containers += build.containers.size();
      images += build.images.size();
      directories += build.directories.size();
      builds += (builds.empty() ? "" : ", ") + build.build_id + " (pid " +
                std::to_string(build.pid) + ")";
    }
    log::info(log::kBuilder,
              "Removed what " + std::to_string(dead.size()) +
                  (dead.size() == 1 ? " build" : " builds") +
                  " whose process is gone left behind: " +
                  std::to_string(containers) + " containers, " +
                  std::to_string(images) + " images, " +
                  std::to_string(directories) + " directories (" + builds +
                  ")");
  }
  return dead;
}

}  // namespace orvane_builder::image_build
