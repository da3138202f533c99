/*
 * Turns the secret and SSH agent mounts of one RUN step into `buildah run` options, writing each
 * given secret value into a fresh private temporary directory. prepare checks every mount first
 * (no ',' in a target, every required mount given) and only then writes files, so a failed check
 * leaves nothing on disk. The StepMounts object owns that directory: moves hand it over by leaving
 * the source with none, and the destructor and move assignment call remove, which deletes it
 * recursively. secret_target and ssh_target give the container paths used both here and by the
 * step planner.
 */
#include "builder/image_build/step_mounts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace orvane_builder::image_build {
namespace {

namespace df = dockerfile;

// The file is created exclusively and without following links, so an existing file or link at that
// path makes the open fail. It starts at 0600 so the value can be written whatever mode was asked;
// the requested mode, 0400 when the mount gives none, is applied last.
Result<void> write_secret(const std::filesystem::path& file,
                          const std::string& value,
                          const df::RunMount::Secret& mount) {
  const mode_t mode = static_cast<mode_t>(mount.mode.value_or(0400));
  const int fd = ::open(file.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0600);
  if (fd < 0) {
    return fail(IoError{OsError::from_errno(errno)});
  }
  int error = 0;
  std::size_t written = 0;
  // A partial write resumes from `written`; a failure with EINTR is retried, and any other error
  // ends the loop and is reported only after the descriptor is closed.
  while (written < value.size() && error == 0) {
    const ssize_t n =
        ::write(fd, value.data() + written, value.size() - written);
    if (n < 0 && errno != EINTR) {
      error = errno;
    } else if (n > 0) {
      written += static_cast<std::size_t>(n);
    }
  }
  // When only one of uid and gid is given, the other becomes 0: a mount with uid 1000 and no gid
  // gets fchown(fd, 1000, 0).
  if (error == 0 && (mount.uid || mount.gid) &&
      ::fchown(fd, mount.uid ? static_cast<uid_t>(*mount.uid) : 0,
               mount.gid ? static_cast<gid_t>(*mount.gid) : 0) != 0) {
    error = errno;
  }
  // After the owner: a chown clears set-id bits.
  if (error == 0 && ::fchmod(fd, mode) != 0) {
    error = errno;
  }
  ::close(fd);
  // A file left by a failed write is not removed here; it goes with the directory when the
  // StepMounts that owns it is destroyed.
  if (error != 0) {
    return fail(IoError{OsError::from_errno(error)});
  }
  return {};
}

}  // namespace

// Secret id "token" with no target gives "/run/secrets/token", target "api" gives
// "/run/secrets/api", and "/etc/key" is kept as written.
std::string secret_target(const df::RunMount::Secret& mount) {
  if (mount.target.empty()) {
    return "/run/secrets/" + mount.id;
  }
  if (mount.target.front() != '/') {
    return "/run/secrets/" + mount.target;
  }
  return mount.target;
}

// The position counts every SSH mount of the step, given or not: the second untargeted agent gets
// "/run/buildkit/ssh_agent.1".
std::string ssh_target(const df::RunMount::Ssh& mount, std::size_t position) {
  if (mount.target.empty()) {
    return "/run/buildkit/ssh_agent." + std::to_string(position);
  }
  return mount.target;
}

// Leaving other.dir_ empty stops the moved-from object's destructor from deleting the directory
// this one now owns.
StepMounts::StepMounts(StepMounts&& other) noexcept
    : dir_(std::exchange(other.dir_, std::nullopt)),
      options_(std::move(other.options_)) {}

StepMounts& StepMounts::operator=(StepMounts&& other) noexcept {
  if (this != &other) {
    // This object's own directory is deleted before it takes over the other's.
    remove();
    dir_ = std::exchange(other.dir_, std::nullopt);
    options_ = std::move(other.options_);
  }
  return *this;
}

StepMounts::~StepMounts() { remove(); }

void StepMounts::remove() {
  if (dir_) {
    std::error_code ec;
    // The error_code overload does not throw, so the destructor and move assignment can stay
    // noexcept; a failed removal is ignored.
    std::filesystem::remove_all(*dir_, ec);
    dir_.reset();
  }
}

Result<StepMounts> StepMounts::prepare(
    const std::vector<df::RunMount::Secret>& secrets,
    const std::vector<df::RunMount::Ssh>& agents,
    const std::map<std::string, std::string>& secret_values,
    const std::map<std::string, std::string>& agent_sockets) {
  // Every check first: a step that cannot run leaves nothing behind.
  for (const auto& mount : secrets) {
    // Targets go into a comma-separated mount option.
    if (secret_target(mount).find(',') != std::string::npos) {
      return fail(InvalidInstruction{
          "RUN", "a secret's target may not contain ','"});
    }
    if (mount.required && !secret_values.contains(mount.id)) {
      return fail(InvalidInstruction{
          "RUN", "secret '" + mount.id +
                     "' is required but was not given (use --secret id=" +
                     mount.id + ",src=PATH)"});
    }
  }
  for (const auto& mount : agents) {
    // An agent without an id is looked up as "default", here and when the options are built.
    const std::string id = mount.id.value_or("default");
    if (mount.target.find(',') != std::string::npos) {
      return fail(InvalidInstruction{
          "RUN", "an SSH agent's target may not contain ','"});
    }
    if (mount.required && !agent_sockets.contains(id)) {
      return fail(InvalidInstruction{
          "RUN", "SSH agent '" + id +
                     "' is required but was not given (use --ssh " + id +
                     ")"});
    }
  }

  // Agent options come first in run_options, then one bind mount per secret.
  StepMounts out;
  std::size_t position = 0;
  for (const auto& mount : agents) {
    const auto socket = agent_sockets.find(mount.id.value_or("default"));
    // The position advances before the skip, so an agent that is left out does not shift the
    // default targets of later agents.
    const std::string target = ssh_target(mount, position++);
    if (socket == agent_sockets.end()) {
      continue;
    }
    // Each given agent adds three options: the socket bound at the target, and SSH_AUTH_SOCK
    // pointing there.
    out.options_.push_back("--mount=type=bind,src=" + socket->second +
                           ",dst=" + target);
    out.options_.push_back("--env");
    out.options_.push_back("SSH_AUTH_SOCK=" + target);
  }

  std::size_t file_number = 0;
  for (const auto& mount : secrets) {
    const auto value = secret_values.find(mount.id);
    if (value == secret_values.end()) {
      continue;
    }
    // The directory is made only when the first given secret needs it, so a step whose secrets are
    // all absent creates nothing; /tmp is used when no temporary directory can be found.
    if (!out.dir_) {
      std::error_code ec;
      std::filesystem::path base = std::filesystem::temp_directory_path(ec);
      if (ec) {
        base = "/tmp";
      }
      std::string pattern = (base / "orvane-build-secrets-XXXXXX").string();
      // mkdtemp replaces the XXXXXX in `pattern` in place, which then holds the created
      // directory's path.
      if (::mkdtemp(pattern.data()) == nullptr) {  // mode 0700
        return fail(IoError{OsError::from_errno(errno)});
      }
      out.dir_ = pattern;
    }
    // Numbered, not named by id: ids need not be file names.
    const auto file = *out.dir_ / std::to_string(file_number++);
    // On failure `out` is destroyed on return, removing the directory and any secret files already
    // written.
    ORVANE_TRY_VOID(write_secret(file, value->second, mount));
    out.options_.push_back("--mount=type=bind,src=" + file.string() +
                           ",dst=" + secret_target(mount) + ",ro");
  }
  return out;
}

}  // namespace orvane_builder::image_build
