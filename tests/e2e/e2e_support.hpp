#pragma once

// Helpers of the end-to-end tests: running processes, talking to buildah in
// the isolated storage the test fixture made (CONTAINERS_STORAGE_CONF,
// STORAGE_DRIVER=vfs, BUILDAH_ISOLATION=chroot come from the test
// environment), and snapshots of images to compare.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

namespace orvane_e2e {

struct ProcessResult {
  int exit_code = -1;  // -1: killed by a signal or not started
  std::string out;
  std::string err;
  long peak_rss_kib = 0;  // run_process only: the child's and its waited-for
                          // descendants' largest resident set
};

// Runs `argv` (searched in PATH) in `cwd`, capturing both outputs; `env`
// entries ("NAME=value") are added to the environment.
// run_process and RunningProcess::finish fail the test when the child's
// output holds a sanitizer report, whatever its exit status.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::filesystem::path& cwd = {},
                          const std::vector<std::string>& env = {});

// A process whose output is read as it comes, so that a test can act at a
// given point of its run (send it a signal once a step has started).
// Standard input is /dev/null. The destructor kills and reaps a process
// still running.
class RunningProcess {
 public:
  explicit RunningProcess(const std::vector<std::string>& argv,
                          const std::filesystem::path& cwd = {});
  ~RunningProcess();
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Reads until standard output holds the whole line `line`; false when the
  // output ends first or `seconds` pass (a safety net, not a measurement).
  bool wait_for_line(const std::string& line, int seconds = 120);
  // Reads the output meanwhile, until a writer puts something into the FIFO
  // `fifo`; false as above.
  bool wait_for_fifo(const std::filesystem::path& fifo, int seconds = 120);
  // Reads the output meanwhile, until `done` holds (asked every 10 ms);
  // false when the output ends first or `seconds` pass.
  bool wait_until(const std::function<bool()>& done, int seconds = 120);
  void send(int signal) const;
  // Reads the rest of both outputs and waits for the exit.
  ProcessResult finish();

 private:
  // Polls both outputs and `extra` (when >= 0) once, up to `timeout_ms`;
  // true when `extra` became readable or hung up.
  bool pump(int extra, int timeout_ms);
  bool pump_until(const std::function<bool()>& done, int extra, int seconds);

  std::vector<std::string> argv_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  ProcessResult result_;
};

// A required environment variable (the test fails without it).
std::string env(const char* name);

// How to run our build, options and context to follow: `orvane-build build
// --no-tui`.
std::vector<std::string> our_build_command();

ProcessResult buildah(const std::vector<std::string>& args);

// `buildah inspect --type image` of `image`; null when it fails.
nlohmann::json inspect_image(const std::string& image);

std::set<std::string> container_ids();
std::set<std::string> image_ids();
// Removes every image not in `before` (an image_ids() result), whatever its
// names.
void remove_images_since(const std::set<std::string>& before);

// The layer cache's entries: images with a name in its repository.
std::set<std::string> cache_entry_ids();
// Removes every cache entry: `orvane-build prune --all`.
void prune_cache();
// Images that appeared since `before` other than `allowed` and cache
// entries: what a build left behind.
std::set<std::string> garbage_since(const std::set<std::string>& before,
                                    const std::set<std::string>& allowed);

// Whether a build's debug log shows a step that buildah ran (RUN, COPY, ADD
// go with streamed output) or a working container made.
bool ran_a_step(const ProcessResult& build);

// The parts of an image config a Dockerfile decides, normalised: env as a
// set, labels without io.buildah.*, empty lists as null.
nlohmann::json comparable_config(const nlohmann::json& inspect);

struct FsEntry {
  char type = '?';  // f file, d directory, l link, c/b device, p fifo, s socket
  std::uint32_t mode = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint64_t size = 0;  // files only
  std::string content;     // file content, or link target
  // Seconds; only when asked for, and never of a directory, whose time a
  // copy into it changes.
  std::int64_t mtime = -1;
  friend bool operator==(const FsEntry&, const FsEntry&) = default;
};
using FsSnapshot = std::map<std::string, FsEntry>;

// Every path of `image`'s root file system (mounted through a temporary
// container, removed again), with the times of files and links if `times`.
FsSnapshot snapshot_rootfs(const std::string& image, bool times = false);

// The paths whose entries differ, described one per line; empty if equal.
std::string fs_differences(const FsSnapshot& a, const FsSnapshot& b);

// A file of `mib` MiB of 'x' at `path`.
void write_mib_file(const std::filesystem::path& path, int mib);

// A buildah that runs `before` (shell, with the arguments in "$@") and then
// the real one, found by the program first as $HOME/.orvane/bin/buildah: a
// test runs the program with home_env() to hold a command back.
class BuildahWrapper {
 public:
  explicit BuildahWrapper(const std::string& before);
  ~BuildahWrapper();
  BuildahWrapper(const BuildahWrapper&) = delete;
  BuildahWrapper& operator=(const BuildahWrapper&) = delete;

  std::string home_env() const { return "HOME=" + home_.string(); }

 private:
  std::filesystem::path home_;
};

}  // namespace orvane_e2e
