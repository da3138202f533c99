#pragma once

// What a running build has made in buildah's storage (its working
// containers and intermediate images), kept in a record file next to the
// storage's run directory, so that what a build killed outright (SIGKILL,
// a crash, a power cut) left behind can be found and removed later. The
// record names the build's id, process id and process start time; the
// build holds an flock on the record's lock file for its whole life, so a
// record whose lock can be taken belongs to a process that is gone.
// buildah 1.28 has no --label for `buildah from`, and a label set with
// `buildah config` would end up in the image, so the marks live here.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "builder/buildah/runner.hpp"
#include "builder/buildah/storage_lock.hpp"

namespace orvane_builder::image_build {

class BuildRecord {
 public:
  // A record under `directory`/builds; without a directory, or when it
  // cannot be made (logged), one that records nothing.
  BuildRecord(const std::optional<std::filesystem::path>& directory,
              std::string build_id);
  BuildRecord(const BuildRecord&) = delete;
  BuildRecord& operator=(const BuildRecord&) = delete;
  // Removes the record: the build has removed what it made itself.
  ~BuildRecord();

  void add_container(const std::string& name);
  void remove_container(const std::string& name);
  // Recorded before the commit that makes it, so that a build killed during
  // the commit still has it removed.
  void add_image(const std::string& name);
  void remove_image(const std::string& name);
  // A private directory of the build's on the host ("orvane-build-*").
  void add_directory(const std::string& path);

 private:
  void write();

  std::optional<std::filesystem::path> file_;  // nullopt: records nothing
  std::optional<std::filesystem::path> lock_file_;
  int lock_fd_ = -1;
  std::string build_id_;
  std::set<std::string> containers_;
  std::set<std::string> images_;
  std::set<std::string> directories_;
};

struct DeadBuild {
  std::string build_id;
  long pid = 0;
  unsigned long long start_time = 0;  // clock ticks after boot
  std::vector<std::string> containers;
  std::vector<std::string> images;
  std::vector<std::string> directories;  // those removed
};

// Removes the containers and images of every recorded build whose process
// is gone (with `runner`, outcomes ignored: what is already gone is fine),
// its private directories, then its reserve of space under `graph_root` and
// its record, and logs one
// INFO line when there were any. Returns what it removed.
std::vector<DeadBuild> remove_dead_builds(
    buildah::CommandRunner& runner,
    const std::optional<std::filesystem::path>& directory,
    const std::optional<std::filesystem::path>& graph_root = std::nullopt);

// This process's start time in clock ticks after boot (/proc/self/stat);
// 0 when it cannot be read.
unsigned long long process_start_time();

}  // namespace orvane_builder::image_build
