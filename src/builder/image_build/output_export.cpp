/*
 * Writes the final image's root file system out for --output. export_output checks the destination
 * again, then MountedImage creates and mounts a working container of the image. write_local or
 * write_tar copies from that mount point by running cp or tar through run_tool. The container is
 * unmounted and removed only when MountedImage leaves scope, after the copy is done. Both writers
 * build their output under a hidden name in the destination's directory and rename it into place
 * only once it is complete.
 */
#include "builder/image_build/output_export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "builder/buildah/process.hpp"
#include "builder/log.hpp"
#include "builder/text.hpp"

namespace orvane_builder::image_build {
namespace {

namespace fs = std::filesystem;
using buildah::BuildahCommand;

// For example, what "out" with reason "is a directory" gives the message "out: is a directory" for
// --output.
BuildError output_error(const std::string& what, std::string reason) {
  return InvalidInstruction{"--output", what + ": " + std::move(reason)};
}

// A child that writes into `fd` (or nowhere) and whose errors are kept.
class Collect : public buildah::OutputReceiver {
 public:
  explicit Collect(int out_fd) : out_fd_(out_fd) {}
  void on_output(buildah::Stream stream, std::string_view chunk) override {
    if (stream == buildah::Stream::err) {
      // At most 4096 bytes of standard error are kept. For example, with 4000 already kept, a
      // 200-byte chunk adds only its first 96 bytes.
      err_.append(chunk.substr(0, 4096 - std::min<std::size_t>(err_.size(), 4096)));
      return;
    }
    // Short writes and EINTR are retried until the chunk is fully written. After the first real
    // error, write_error_ is set and later output is dropped. With out_fd_ below zero, everything
    // is dropped.
    while (out_fd_ >= 0 && !chunk.empty() && write_error_ == 0) {
      const ssize_t n = ::write(out_fd_, chunk.data(), chunk.size());
      if (n < 0 && errno != EINTR) {
        write_error_ = errno;
      } else if (n > 0) {
        chunk.remove_prefix(static_cast<std::size_t>(n));
      }
    }
  }
  void on_read_error(buildah::Stream, const OsError& error) override {
    err_ += error.message;
  }
  const std::string& errors() const { return err_; }
  int write_error() const { return write_error_; }

 private:
  int out_fd_;
  int write_error_ = 0;
  std::string err_;
};

// A negative out_fd discards the child's standard output. A write error is checked before the exit
// code, so a full disk is reported as an IoError even if the tool also failed.
Result<void> run_tool(const std::string& program,
                      const std::vector<std::string>& args, int out_fd) {
  buildah::SpawnOptions options;
  options.stdout_mode =
      out_fd >= 0 ? buildah::OutputMode::pipe : buildah::OutputMode::discard;
  auto child = buildah::ChildProcess::spawn(program, args, options);
  if (!child) {
    return fail(IoError{std::move(child).error()});
  }
  Collect collect(out_fd);
  ORVANE_TRY_ASSIGN(const int status, child->communicate(collect));
  if (collect.write_error() != 0) {
    return fail(IoError{OsError::from_errno(collect.write_error())});
  }
  const int code = buildah::exit_code_from_status(status);
  if (code != 0) {
    return fail(output_error(program + " failed (exit code " +
                                 std::to_string(code) + ")",
                             std::string(text::trim_ascii(collect.errors()))));
  }
  return {};
}

// A new name beside `dest` for what is being written.
fs::path temporary_beside(const fs::path& dest) {
  // Staying in the destination's directory keeps the final rename within one file system. For
  // example, "out/img.tar" gives "out/.img.tar.orvane-XXXXXX", and "img.tar" gives
  // "./.img.tar.orvane-XXXXXX". mkdtemp or mkstemp replaces the Xs.
  const fs::path parent =
      dest.has_parent_path() ? dest.parent_path() : fs::path(".");
  return parent / ("." + dest.filename().string() + ".orvane-XXXXXX");
}

// Mounts a working container of `image`; unmounted and removed on scope exit.
class MountedImage {
 public:
  explicit MountedImage(buildah::CommandRunner& runner) : runner_(runner) {}
  // Failures here are ignored. The container is unmounted before it is removed.
  ~MountedImage() {
    if (!container_.empty()) {
      (void)runner_.execute(BuildahCommand("umount").arg(container_));
      (void)runner_.execute(BuildahCommand::rm(container_));
    }
  }
  MountedImage(const MountedImage&) = delete;
  MountedImage& operator=(const MountedImage&) = delete;

  // --pull=never restricts this to images already in local storage. The container name is the last
  // line printed; when only one line is printed, rfind gives npos and npos+1 wraps to 0, so the
  // whole text is used.
  Result<fs::path> mount(const std::string& image) {
    ORVANE_TRY_ASSIGN(const auto created,
                      runner_.execute_checked(
                          BuildahCommand("from").arg("--pull=never").arg(image)));
    const std::string_view printed = text::trim_ascii(created.stdout_text);
    container_ = std::string(printed.substr(printed.rfind('\n') + 1));
    ORVANE_TRY_ASSIGN(const auto mounted, runner_.execute_checked(
                                              BuildahCommand("mount").arg(container_)));
    return fs::path(std::string(text::trim_ascii(mounted.stdout_text)));
  }

 private:
  buildah::CommandRunner& runner_;
  std::string container_;
};

// The copy goes into a fresh directory made by mkdtemp, so a failed cp removes only that directory
// and never touches dest.
Result<void> write_local(const fs::path& root, const OutputOption& option) {
  const fs::path dest = option.dest;
  std::string pattern = temporary_beside(dest).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail(IoError{OsError::from_errno(errno)});
  }
  const fs::path staged = pattern;
  std::error_code ec;
  // cp -a keeps owners, modes, times and links; "/." copies the contents.
  auto copied = run_tool("cp", {"-a", "--", (root / ".").string(),
                                (staged / "").string()},
                         -1);
  if (!copied) {
    fs::remove_all(staged, ec);
    return copied;
  }
  // The old directory goes only once the new one is complete.
  std::optional<fs::path> old;
  // symlink_status lets a link at dest itself be moved aside instead of followed. An empty
  // directory is made first, and rename then replaces it with dest, since rename may replace an
  // empty directory with another directory.
  if (fs::exists(fs::symlink_status(dest, ec))) {
    std::string aside = temporary_beside(dest).string();
    if (::mkdtemp(aside.data()) == nullptr ||
        ::rename(dest.c_str(), aside.c_str()) != 0) {
      const int saved = errno;
      fs::remove_all(staged, ec);
      fs::remove_all(aside, ec);
      return fail(IoError{OsError::from_errno(saved)});
    }
    old = aside;
  }
  // If this rename fails, the old directory is put back at dest before the error is returned.
  if (::rename(staged.c_str(), dest.c_str()) != 0) {
    const int saved = errno;
    if (old) {
      ::rename(old->c_str(), dest.c_str());
    }
    fs::remove_all(staged, ec);
    return fail(IoError{OsError::from_errno(saved)});
  }
  if (old) {
    fs::remove_all(*old, ec);  // never follows links
  }
  return {};
}

// --sort=name gives a stable member order, and --numeric-owner stores numeric user and group IDs.
// Both writers archive "." under root, written to tar's standard output.
Result<void> write_tar(const fs::path& root, const OutputTarget& target) {
  const std::vector<std::string> base{"--numeric-owner", "--sort=name", "-C",
                                      root.string(), "-cf"};
  if (target.option.dest == "-") {
    auto args = base;
    args.insert(args.end(), {"-", "."});
    return run_tool("tar", args, target.stdout_fd);
  }
  std::string pattern = temporary_beside(target.option.dest).string();
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) {
    return fail(IoError{OsError::from_errno(errno)});
  }
  ::fchmod(fd, 0644);
  auto args = base;
  args.insert(args.end(), {"-", "."});
  auto written = run_tool("tar", args, fd);
  ::close(fd);
  // The rename runs only after a successful tar. On any failure the temporary file is unlinked, so
  // dest is never partly written.
  if (written && ::rename(pattern.c_str(), target.option.dest.c_str()) != 0) {
    written = fail(IoError{OsError::from_errno(errno)});
  }
  if (!written) {
    ::unlink(pattern.c_str());
  }
  return written;
}

}  // namespace

// Errors from the std::filesystem queries read as false. So an unreadable parent counts as
// missing, and an unreadable local destination counts as not empty.
Result<void> check_output_target(const OutputOption& option) {
  if (option.kind == OutputOption::Kind::tar) {
    if (option.dest == "-") {
      return {};
    }
    std::error_code ec;
    if (fs::is_directory(option.dest, ec)) {
      return fail(output_error(option.dest, "is a directory"));
    }
    const fs::path parent = fs::path(option.dest).has_parent_path()
                                ? fs::path(option.dest).parent_path()
                                : fs::path(".");
    if (!fs::is_directory(parent, ec)) {
      return fail(output_error(option.dest, "its directory does not exist"));
    }
    return {};
  }
  std::error_code ec;
  // symlink_status does not follow a link, so a link to a directory at dest is refused as "not a
  // directory".
  const auto status = fs::symlink_status(option.dest, ec);
  if (!fs::exists(status)) {
    const fs::path parent = fs::path(option.dest).has_parent_path()
                                ? fs::path(option.dest).parent_path()
                                : fs::path(".");
    if (!fs::is_directory(parent, ec)) {
      return fail(output_error(option.dest, "its parent does not exist"));
    }
    return {};
  }
  if (!fs::is_directory(status)) {
    return fail(output_error(option.dest, "exists and is not a directory"));
  }
  if (!option.overwrite && !fs::is_empty(option.dest, ec)) {
    return fail(output_error(option.dest,
                             "is not empty (add overwrite=true to replace it)"));
  }
  return {};
}

Result<void> export_output(buildah::CommandRunner& runner,
                           const std::string& image,
                           const OutputTarget& target) {
  // This is checked again because the destination may have changed while the image was built.
  ORVANE_TRY_VOID(check_output_target(target.option));
  MountedImage mounted(runner);
  ORVANE_TRY_ASSIGN(const fs::path root, mounted.mount(image));
  if (target.option.kind == OutputOption::Kind::local) {
    ORVANE_TRY_VOID(write_local(root, target.option));
  } else {
    ORVANE_TRY_VOID(write_tar(root, target));
  }
  log::info(log::kBuilder, "Wrote the image's files to " +
                               (target.option.dest == "-"
                                    ? std::string("standard output")
                                    : target.option.dest));
  return {};
}

}  // namespace orvane_builder::image_build
