/*
 * Reads and writes whole files with POSIX calls, reporting each failure as an OsError value
 * instead of throwing. read_text_file and write_file_atomically keep their descriptor in
 * FileDescriptor, which closes it on every return. write_file_atomically passes its bytes to
 * write_all. make_temp_directory makes a directory that an OwnedDirectory can then own and remove
 * with its contents.
 */
#include "builder/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "builder/text.hpp"

namespace orvane_builder {
namespace {

// Closes its descriptor on destruction unless it is negative, as after a failed open; it can be
// neither copied nor moved, so each descriptor is closed once.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::expected<std::string, OsError> read_text_file(
    const std::filesystem::path& path) {
  // Non-blocking open so that a FIFO cannot stall us before the type check.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    return std::unexpected(OsError::from_errno(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(OsError::from_errno(errno));
  }
  if (S_ISDIR(st.st_mode)) {
    return std::unexpected(OsError::from_errno(EISDIR));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(OsError{EINVAL, "Not a regular file"});
  }
  std::string content;
  // st_size only reserves space; reading goes on until read returns 0, so a file that changes size
  // meanwhile is still read to its end.
  if (st.st_size > 0) {
    content.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(OsError::from_errno(errno));
    }
    if (n == 0) {
      break;
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  // The check runs on the whole content, so a multibyte sequence split across two 64 KiB reads is
  // not rejected.
  if (!text::is_valid_utf8(content)) {
    return std::unexpected(OsError{EILSEQ, "stream did not contain valid UTF-8"});
  }
  return content;
}

bool path_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::expected<void, OsError> write_all(int fd, std::string_view content) {
  std::size_t done = 0;
  // Short writes advance the offset: after 10 of 25 bytes, the next call writes the other 15.
  // Empty content writes nothing and succeeds.
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(OsError::from_errno(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, OsError> write_file_atomically(
    const std::filesystem::path& path, std::string_view content,
    unsigned mode) {
  // mkstemp fills in the XXXXXX in place, so the temporary file lies in the same directory as path
  // and the rename below stays in that directory.
  std::string temp = path.string() + ".tmp-XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    return std::unexpected(OsError::from_errno(errno));
  }
  const FileDescriptor file(fd);
  // Every failure after mkstemp unlinks the temporary file.
  const auto failed = [&temp](int err) {
    ::unlink(temp.c_str());
    return std::unexpected(OsError::from_errno(err));
  };
  (void)::fchmod(fd, static_cast<mode_t>(mode));  // mkstemp makes it 0600
  if (auto written = write_all(fd, content); !written) {
    return failed(written.error().code);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return failed(errno);
  }
  return {};
}

std::expected<std::string, OsError> make_temp_directory(
    std::string_view prefix, const std::filesystem::path& parent) {
  std::error_code ec;
  // temp_directory_path is asked only when no parent is given; if it fails, /tmp is used.
  std::filesystem::path base =
      parent.empty() ? std::filesystem::temp_directory_path(ec) : parent;
  if (ec) {
    base = "/tmp";
  }
  std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(OsError::from_errno(errno));
  }
  return pattern;
}

// The source's path is cleared so only one of the two removes the directory.
OwnedDirectory::OwnedDirectory(OwnedDirectory&& other) noexcept
    : path_(std::move(other.path_)) {
  other.path_.clear();
}

OwnedDirectory::~OwnedDirectory() {
  if (!path_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
}

}  // namespace orvane_builder
