/*
 * Runs the programs that the end-to-end tests drive and inspects the isolated container storage
 * they share. run_process starts a command with its output going to temporary files and waits for
 * it, trying buildah again after a transient start failure. RunningProcess starts a command with
 * pipes, and a test pumps its output while waiting for a predicate, a log line or a FIFO; finish
 * then drains the pipes and collects the status. Both results are checked for sanitizer reports.
 * The storage helpers list containers, images and cache entries so that a test can compare them
 * before and after a build, and snapshot_rootfs with fs_differences compares the root file systems
 * of images.
 */
#include "e2e_support.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace orvane_e2e {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes; it serves the captured output and the file contents in snapshots.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Creates a unique empty file in the temporary directory and unlinks it on destruction. The
// descriptor is closed at once because the child reopens the file by its path.
class TempFile {
 public:
  TempFile() {
    std::string pattern =
        (fs::temp_directory_path() / "orvane-e2e-XXXXXX").string();
    const int fd = ::mkstemp(pattern.data());
    if (fd >= 0) {
      ::close(fd);
    }
    path_ = pattern;
  }
  ~TempFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Drops empty lines, so a trailing newline never yields an empty id.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) {
      out.push_back(line);
    }
  }
  return out;
}

// posix_spawn's argument vector: pointers into `argv`, then a null.
std::vector<char*> null_terminated(const std::vector<std::string>& argv) {
  // The const_cast is there because posix_spawn takes char* const[]. The pointers stay valid only
  // while `argv` lives unchanged.
  std::vector<char*> out;
  for (const auto& a : argv) {
    out.push_back(const_cast<char*>(a.c_str()));
  }
  out.push_back(nullptr);
  return out;
}

// A sanitizer's report fails the test whatever the exit status: a build that
// leaks after printing its ERROR line must not pass as a clean refusal.
void expect_no_sanitizer_report(const std::vector<std::string>& argv,
                                const ProcessResult& result) {
  for (const char* marker :
       {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
        "SUMMARY: UndefinedBehaviorSanitizer", "WARNING: ThreadSanitizer"}) {
    // Searches the stream that holds the marker, stderr first.
    const std::string& text =
        result.err.find(marker) != std::string::npos ? result.err : result.out;
    if (text.find(marker) != std::string::npos) {
      ADD_FAILURE() << argv.front() << " reported " << marker << ":\n"
                    << text;
      return;
    }
  }
}

// The isolated storage and the binary under test, fixed when the tests are
// built, so that every way of running them uses them and never the storage
// of the shell that started them.
[[maybe_unused]] const bool environment_set = [] {
  ::setenv("CONTAINERS_STORAGE_CONF", ORVANE_E2E_STORAGE_CONF, 1);
  ::setenv("STORAGE_DRIVER", "vfs", 1);
  ::setenv("BUILDAH_ISOLATION", "chroot", 1);
  ::setenv("ORVANE_BUILD", ORVANE_BUILD_BINARY, 1);
  return true;
}();

}  // namespace

namespace {

// Standard input is /dev/null, so a child never waits on the terminal. Output goes to files
// instead of pipes, so waiting without reading can never block the child on a full pipe; the files
// are read only after the child exits.
ProcessResult run_process_once(const std::vector<std::string>& argv,
                               const fs::path& cwd,
                               const std::vector<std::string>& env) {
  TempFile out;
  TempFile err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // There is no O_CREAT here: the file must already exist, which TempFile guarantees.
  posix_spawn_file_actions_addopen(&actions, 1, out.path().c_str(),
                                   O_WRONLY | O_TRUNC, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err.path().c_str(),
                                   O_WRONLY | O_TRUNC, 0);
  if (!cwd.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  }
  auto args = null_terminated(argv);
  // The caller's entries come before the inherited ones, so they override variables of the same
  // name.
  std::vector<std::string> environment(env.begin(), env.end());
  for (char** e = environ; *e != nullptr; ++e) {
    environment.emplace_back(*e);  // the first of a name wins
  }
  std::vector<char*> envp;
  for (auto& e : environment) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  pid_t pid = 0;
  ProcessResult result;
  // posix_spawnp searches PATH for the program, so "buildah" resolves the way it would in a shell.
  const int rc =
      posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    result.err = "cannot start " + argv[0];
    return result;
  }
  int status = 0;
  struct rusage usage {};
  // Retries after EINTR. wait4 also yields the child's resource usage, from which the peak memory
  // is taken.
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  // A child killed by a signal reports -1; the crash test relies on this after its SIGKILL.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.peak_rss_kib = usage.ru_maxrss;
  result.out = slurp(out.path());
  result.err = slurp(err.path());
  expect_no_sanitizer_report(argv, result);
  return result;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv,
                          const fs::path& cwd,
                          const std::vector<std::string>& env) {
  // buildah's start can fail under load before it does anything ("sealing
  // memfd copy: Device or resource busy"); the reference builds and
  // snapshots try again, as the program does.
  ProcessResult result = run_process_once(argv, cwd, env);
  // Runs at most two more times, three runs in all, and only for buildah when it exits non-zero
  // with that exact message.
  for (int attempt = 1; attempt < 3 && !argv.empty() && argv[0] == "buildah" &&
                        result.exit_code != 0 &&
                        result.err.find("sealing memfd copy: Device or "
                                        "resource busy") != std::string::npos;
       ++attempt) {
    result = run_process_once(argv, cwd, env);
  }
  return result;
}

// The pipes are O_CLOEXEC so the read ends do not leak into the child. dup2 onto descriptors 1 and
// 2 clears that flag for the child's own copies. If either pipe cannot be made, no process is
// started.
RunningProcess::RunningProcess(const std::vector<std::string>& argv,
                               const fs::path& cwd)
    : argv_(argv) {
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    return;
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (!cwd.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  }
  auto args = null_terminated(argv);
  pid_t pid = -1;
  const int rc =
      posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
  // pid_ is set only when the spawn succeeded.
  if (rc == 0) {
    pid_ = pid;
  }
}

// Kills and reaps a process that finish never reaped, for instance after an assertion failed. Only
// the process itself is killed, not its group.
RunningProcess::~RunningProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  for (const int fd : {out_fd_, err_fd_}) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
}

// Runs one poll round over whichever output pipes are still open, plus `extra` when it is not
// negative. `index` maps each stream to its slot in `fds`. The result is true only when `extra`
// has events; output that arrives is appended to the result as a side effect.
bool RunningProcess::pump(int extra, int timeout_ms) {
  pollfd fds[3];
  nfds_t count = 0;
  int* streams[2] = {&out_fd_, &err_fd_};
  std::string* texts[2] = {&result_.out, &result_.err};
  int index[2] = {-1, -1};
  for (int i = 0; i < 2; ++i) {
    if (*streams[i] >= 0) {
      index[i] = static_cast<int>(count);
      fds[count++] = pollfd{*streams[i], POLLIN, 0};
    }
  }
  const int extra_index = extra >= 0 ? static_cast<int>(count) : -1;
  if (extra >= 0) {
    fds[count++] = pollfd{extra, POLLIN, 0};
  }
  // Returns false when there is nothing to poll, on a timeout and on a poll error; a timeout of -1
  // blocks.
  if (count == 0 || ::poll(fds, count, timeout_ms) <= 0) {
    return false;
  }
  for (int i = 0; i < 2; ++i) {
    if (index[i] < 0 || fds[index[i]].revents == 0) {
      continue;
    }
    char buffer[65536];
    const ssize_t n = ::read(*streams[i], buffer, sizeof buffer);
    // EOF, or any error other than EINTR, closes the stream and sets it to -1. The waiting loops
    // and finish read both streams at -1 as meaning the process is gone.
    if (n > 0) {
      texts[i]->append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ::close(*streams[i]);
      *streams[i] = -1;
    }
  }
  return extra_index >= 0 && fds[extra_index].revents != 0;
}

// Returns true when `done` holds or when `extra` becomes ready, even if `done` does not hold. It
// returns false at the deadline or once both streams have closed.
bool RunningProcess::pump_until(const std::function<bool()>& done, int extra,
                                int seconds) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (out_fd_ < 0 && err_fd_ < 0) {
      return false;  // the process is gone: it will not come any more
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return false;
    }
    if (pump(extra, static_cast<int>(left.count()))) {
      return true;
    }
  }
  return true;
}

// Matches only a whole, newline-terminated line: either at the start of stderr or between two
// newlines.
bool RunningProcess::wait_for_line(const std::string& line, int seconds) {
  return pump_until(
      [&] {
        // Progress and log lines go to standard error.
        return result_.err.starts_with(line + "\n") ||
               result_.err.find("\n" + line + "\n") != std::string::npos;
      },
      -1, seconds);
}

bool RunningProcess::wait_for_fifo(const fs::path& fifo, int seconds) {
  // Non-blocking, so that opening does not wait for the writer; until one
  // has come and gone, a FIFO shows no hang-up.
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  bool written = false;
  // Since `done` never holds, a true result means only that the FIFO became ready. Data read then
  // counts as written; a writer that closed without writing gives a read of 0 and so false.
  if (pump_until([] { return false; }, fd, seconds)) {
    char buffer[256];
    written = ::read(fd, buffer, sizeof buffer) > 0;
  }
  ::close(fd);
  return written;
}

// Checks the predicate after each pump round of at most 10 ms. Output keeps being drained
// meanwhile, so the child never stalls on a full pipe.
bool RunningProcess::wait_until(const std::function<bool()>& done,
                                int seconds) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if ((out_fd_ < 0 && err_fd_ < 0) ||
        std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    pump(-1, 10);
  }
  return true;
}

// Signals only the process itself; the crash test signals the whole group with a negative pid
// instead.
void RunningProcess::send(int signal) const {
  if (pid_ > 0) {
    ::kill(pid_, signal);
  }
}

// Drains both pipes to EOF before reaping, so it blocks for as long as any process holding a write
// end lives. Setting pid_ to -1 keeps the destructor from killing again.
ProcessResult RunningProcess::finish() {
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    pump(-1, -1);
  }
  if (pid_ > 0) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    result_.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  expect_no_sanitizer_report(argv_, result_);
  return result_;
}

// A missing variable fails the test but still returns "", so the caller carries on.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  EXPECT_NE(value, nullptr) << name << " is not set; run through ctest";
  return value != nullptr ? value : "";
}

std::vector<std::string> our_build_command() {
  return {env("ORVANE_BUILD"), "build", "--no-tui"};
}

ProcessResult buildah(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"buildah"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv);
}

// Gives null when buildah fails. Unparsable output gives a discarded value, since exceptions are
// disabled, so callers test is_object.
nlohmann::json inspect_image(const std::string& image) {
  const auto r = buildah({"inspect", "--type", "image", image});
  if (r.exit_code != 0) {
    return nullptr;
  }
  return nlohmann::json::parse(r.out, nullptr, false);
}

std::set<std::string> container_ids() {
  const auto r = buildah({"containers", "--all", "--quiet", "--notruncate"});
  const auto ids = lines(r.out);
  return {ids.begin(), ids.end()};
}

// --all includes intermediate images. The "sha256:" prefix is stripped so that ids compare equal
// to those from inspect and cache_entry_ids.
std::set<std::string> image_ids() {
  const auto r = buildah({"images", "--all", "--quiet", "--no-trunc"});
  std::set<std::string> out;
  for (auto id : lines(r.out)) {
    if (id.rfind("sha256:", 0) == 0) {
      id.erase(0, 7);
    }
    out.insert(id);
  }
  return out;
}

// Cache entries are the images with a name under "localhost/orvane-build-cache:". An image with
// several such names is counted once, since the result is a set.
std::set<std::string> cache_entry_ids() {
  const auto r = buildah({"images", "--json", "--no-trunc"});
  std::set<std::string> out;
  const auto json = nlohmann::json::parse(r.out, nullptr, false);
  if (!json.is_array()) {
    return out;
  }
  for (const auto& image : json) {
    for (const auto& name : image.value("names", nlohmann::json::array())) {
      if (name.is_string() && name.get<std::string>().rfind(
                                  "localhost/orvane-build-cache:", 0) == 0) {
        std::string id = image.value("id", "");
        if (id.rfind("sha256:", 0) == 0) {
          id.erase(0, 7);
        }
        out.insert(id);
      }
    }
  }
  return out;
}

// Fails the test unless prune exits with 0 and prints its summary line.
void prune_cache() {
  const auto r = run_process({env("ORVANE_BUILD"), "prune", "--all"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(" cache entries, freed "), std::string::npos) << r.out;
}

// Lists the images that are new since `before` and are neither allowed nor cache entries. With
// before {a}, now {a,b,c,d}, allowed {b} and entries {c}, the result is {d}.
std::set<std::string> garbage_since(const std::set<std::string>& before,
                                    const std::set<std::string>& allowed) {
  const auto entries = cache_entry_ids();
  std::set<std::string> out;
  for (const auto& id : image_ids()) {
    if (!before.contains(id) && !allowed.contains(id) &&
        !entries.contains(id)) {
      out.insert(id);
    }
  }
  return out;
}

// Looks for either marker in the combined output; the warm rebuild runs with SPDLOG_LEVEL=debug so
// that such lines are logged.
bool ran_a_step(const ProcessResult& build) {
  const std::string log = build.out + build.err;
  return log.find("with streaming output") != std::string::npos ||
         log.find("args: [\"from\"") != std::string::npos;
}

// Force-removes every image that is not in `before`.
void remove_images_since(const std::set<std::string>& before) {
  for (const auto& id : image_ids()) {
    if (!before.contains(id)) {
      buildah({"rmi", "--force", id});
    }
  }
}

// Null, an empty array, an empty object and "" all normalize to null, so the two tools' ways of
// leaving a field unset compare equal. Env is sorted, so order does not matter. Healthcheck, Shell
// and OnBuild are read from the Docker config; os, architecture and variant from the top level of
// OCIv1.
nlohmann::json comparable_config(const nlohmann::json& inspect) {
  nlohmann::json out = nlohmann::json::object();
  if (!inspect.is_object()) {
    return out;
  }
  const auto oci = inspect.value("OCIv1", nlohmann::json::object())
                       .value("config", nlohmann::json::object());
  const auto docker = inspect.value("Docker", nlohmann::json::object())
                          .value("config", nlohmann::json::object());
  auto normal = [](nlohmann::json value) {
    if (value.is_null() || (value.is_array() && value.empty()) ||
        (value.is_object() && value.empty()) ||
        (value.is_string() && value == "")) {
      return nlohmann::json(nullptr);
    }
    return value;
  };
  nlohmann::json env = nlohmann::json::array();
  for (const auto& e : oci.value("Env", nlohmann::json::array())) {
    env.push_back(e);
  }
  std::sort(env.begin(), env.end());
  out["Env"] = normal(env);
  for (const char* key : {"Cmd", "Entrypoint", "WorkingDir", "User",
                          "ExposedPorts", "Volumes", "StopSignal"}) {
    out[key] = normal(oci.value(key, nlohmann::json()));
  }
  nlohmann::json labels = nlohmann::json::object();
  const auto all_labels = oci.value("Labels", nlohmann::json::object());
  for (const auto& [k, v] : all_labels.items()) {
    // rfind at position 0 is a prefix test: labels in the io.buildah. namespace are left out.
    if (k.rfind("io.buildah.", 0) != 0) {
      labels[k] = v;
    }
  }
  out["Labels"] = normal(labels);
  out["Healthcheck"] = normal(docker.value("Healthcheck", nlohmann::json()));
  out["Shell"] = normal(docker.value("Shell", nlohmann::json()));
  out["OnBuild"] = normal(docker.value("OnBuild", nlohmann::json()));
  const auto image = inspect.value("OCIv1", nlohmann::json::object());
  for (const char* key : {"os", "architecture", "variant"}) {
    out[key] = normal(image.value(key, nlohmann::json()));
  }
  return out;
}

FsSnapshot snapshot_rootfs(const std::string& image, bool times) {
  FsSnapshot out;
  // `buildah from` runs an image's ONBUILD triggers (a COPY trigger copies
  // from its working directory) and leaves its container behind when one
  // fails; a copy in the OCI form has no triggers, and the same files.
  std::string source = image;
  const auto inspect = inspect_image(image);
  const auto triggers =
      inspect.is_object()
          ? inspect.value("Docker", nlohmann::json::object())
                .value("config", nlohmann::json::object())
                .value("OnBuild", nlohmann::json())
          : nlohmann::json();
  if (triggers.is_array() && !triggers.empty()) {
    source = "localhost/e2e-snapshot-without-triggers";
    const auto copy = buildah({"push", "--format", "oci", image,
                               "containers-storage:" + source});
    EXPECT_EQ(copy.exit_code, 0) << copy.err;
  }
  const auto from = buildah({"from", source});
  // buildah refuses to remove an image a container uses: the copy goes
  // with the container.
  const auto remove_copy = [&] {
    if (source != image) {
      buildah({"rmi", source});
    }
  };
  EXPECT_EQ(from.exit_code, 0) << from.err;
  if (from.exit_code != 0) {
    remove_copy();
    return out;
  }
  // The last line: ONBUILD triggers of the image print before it.
  std::string container = from.out;
  // Trims trailing blanks and newlines, then keeps the last line. For example, "trigger
  // output\nctr1\n" gives "ctr1".
  container.erase(container.find_last_not_of(" \n") + 1);
  container.erase(0, container.find_last_of('\n') + 1);
  const auto mount = buildah({"mount", container});
  std::string root = mount.out;
  root.erase(root.find_last_not_of(" \n") + 1);
  // A failed mount or walk must not give an empty snapshot: two of them
  // would compare equal.
  EXPECT_EQ(mount.exit_code, 0) << mount.err;
  std::error_code ec;
  EXPECT_TRUE(!root.empty() && fs::is_directory(root, ec))
      << "not mounted: '" << root << "'";
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The path is relative to the mount root and starts with '/'. Root "/m" and entry "/m/etc/x"
    // give "/etc/x", the form of the keys in case.json "files".
    const std::string path = it->path().string().substr(root.size());
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) {
      continue;
    }
    FsEntry entry;
    // Keeps the permission bits, with setuid, setgid and sticky; the type is recorded separately.
    entry.mode = st.st_mode & 07777;
    entry.uid = st.st_uid;
    entry.gid = st.st_gid;
    // Directories never carry a time, and only whole seconds are compared.
    if (times && !S_ISDIR(st.st_mode)) {
      entry.mtime = st.st_mtim.tv_sec;
    }
    if (S_ISREG(st.st_mode)) {
      entry.type = 'f';
      entry.size = static_cast<std::uint64_t>(st.st_size);
      entry.content = slurp(it->path());
    } else if (S_ISDIR(st.st_mode)) {
      entry.type = 'd';
    } else if (S_ISLNK(st.st_mode)) {
      entry.type = 'l';
      entry.content = fs::read_symlink(it->path(), ec).string();
      // The walk never descends through a link; the link's target text is compared instead.
      it.disable_recursion_pending();
    } else if (S_ISCHR(st.st_mode)) {
      entry.type = 'c';
    } else if (S_ISBLK(st.st_mode)) {
      entry.type = 'b';
    } else if (S_ISFIFO(st.st_mode)) {
      entry.type = 'p';
    } else {
      // Any other kind of entry is recorded as a socket.
      entry.type = 's';
    }
    out[path] = std::move(entry);
  }
  EXPECT_FALSE(ec) << "walking " << root << ": " << ec.message();
  // The container is unmounted and removed before remove_copy, because buildah refuses to remove
  // an image a container still uses.
  buildah({"umount", container});
  buildah({"rm", container});
  remove_copy();
  return out;
}

// Returns "" exactly when both maps hold the same paths with equal entries. Otherwise it lists
// entries only in the first, those that differ, then those only in the second. File contents are
// shown only when shorter than 200 bytes.
std::string fs_differences(const FsSnapshot& a, const FsSnapshot& b) {
  auto describe = [](const FsEntry& e) {
    std::ostringstream s;
    s << e.type << " mode " << std::oct << e.mode << std::dec << " " << e.uid
      << ":" << e.gid << " size " << e.size;
    if (e.mtime >= 0) {
      s << " time " << e.mtime;
    }
    if (e.type == 'l') {
      s << " -> " << e.content;
    } else if (e.type == 'f' && e.content.size() < 200) {
      s << " \"" << e.content << "\"";
    }
    return s.str();
  };
  std::string out;
  for (const auto& [path, entry] : a) {
    const auto it = b.find(path);
    if (it == b.end()) {
      out += "  only in first:  " + path + " (" + describe(entry) + ")\n";
    } else if (!(it->second == entry)) {
      out += "  differs: " + path + ": " + describe(entry) + " vs " +
             describe(it->second) + "\n";
    }
  }
  for (const auto& [path, entry] : b) {
    if (a.find(path) == a.end()) {
      out += "  only in second: " + path + " (" + describe(entry) + ")\n";
    }
  }
  return out;
}

// Writes `mib` blocks of 1 MiB of 'x'; 64 gives 67108864 bytes.
void write_mib_file(const std::filesystem::path& path, int mib) {
  std::ofstream out(path, std::ios::binary);
  const std::string block(1 << 20, 'x');
  for (int i = 0; i < mib; ++i) {
    out << block;
  }
}

// Writes a script at <home>/.orvane/bin/buildah that runs `before`, then execs /usr/bin/buildah
// with the same arguments. In the crash test, `before` sleeps 60 s whenever any argument is "tag";
// that test hands the home to the build through home_env().
BuildahWrapper::BuildahWrapper(const std::string& before) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "orvane-wrapper-XXXXXX")
          .string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  home_ = pattern;
  const auto bin = home_ / ".orvane" / "bin";
  std::filesystem::create_directories(bin);
  std::ofstream(bin / "buildah") << "#!/bin/sh\n"
                                 << before << "\nexec /usr/bin/buildah \"$@\"\n";
  // owner_all makes the script readable, writable and executable for its owner only.
  std::filesystem::permissions(bin / "buildah",
                               std::filesystem::perms::owner_all);
}

// Removes the whole temporary home, script included.
BuildahWrapper::~BuildahWrapper() {
  std::error_code ec;
  if (!home_.empty()) {
    std::filesystem::remove_all(home_, ec);
  }
}

}  // namespace orvane_e2e
