/*
 * Turns here-document bodies into real files for a COPY or ADD step. Planning uses
 * heredoc_placeholder, a digest of the names and contents, with heredoc_source paths under it. At
 * run time write creates a private directory holding one numbered subdirectory per file. resolve
 * then rewrites each argument starting with the placeholder so that it points into that directory.
 */
#include "builder/image_build/heredoc_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "builder/file_io.hpp"
#include "builder/layer_cache/sha256.hpp"

namespace orvane_builder::image_build {
namespace {

std::unexpected<BuildError> io_failure(int error) {
  return fail(IoError{OsError::from_errno(error)});
}

// The whole of `content` into the new file `path`.
Result<void> write_new_file(const std::string& path,
                            const std::string& content) {
  // O_CREAT with O_EXCL fails on any existing entry, a symbolic link included, so nothing already
  // there is written through.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    return io_failure(errno);
  }
  if (auto written = write_all(fd, content); !written) {
    ::close(fd);
    return io_failure(written.error().code);
  }
  // The umask must not decide the mode the image gets.
  if (::fchmod(fd, 0644) != 0 || ::close(fd) != 0) {
    return io_failure(errno);
  }
  return {};
}

}  // namespace

std::string heredoc_placeholder(const std::vector<HeredocFile>& files) {
  std::string all;
  for (const auto& file : files) {
    // Length prefixes keep the boundaries in the digest: name "a" with content "bc" gives
    // "1:a2:bc", while name "ab" with "c" gives "2:ab1:c".
    all += std::to_string(file.name.size()) + ":" + file.name +
           std::to_string(file.content.size()) + ":" + file.content;
  }
  return "<here-documents:" + layer_cache::sha256_hex(all) + ">";
}

std::string heredoc_source(const std::string& placeholder, std::size_t index,
                           const std::string& name) {
  // One directory per file: two bodies may share a delimiter.
  return placeholder + "/" + std::to_string(index) + "/" + name;
}

Result<HeredocFiles> HeredocFiles::write(const std::vector<HeredocFile>& files,
                                         const std::filesystem::path& parent) {
  auto made_directory = make_temp_directory("orvane-build-heredocs", parent);
  if (!made_directory) {
    return io_failure(made_directory.error().code);
  }
  const std::string pattern = *made_directory;
  // Any early return below destroys `made`, whose owned directory goes with it.
  HeredocFiles made(pattern);  // removes the directory on failure below
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string directory = pattern + "/" + std::to_string(i);
    // The index matches heredoc_source's, so "PLACEHOLDER/0/name" resolves to "DIR/0/name".
    if (::mkdir(directory.c_str(), 0700) != 0) {
      return io_failure(errno);
    }
    ORVANE_TRY_VOID(
        write_new_file(directory + "/" + files[i].name, files[i].content));
  }
  return made;
}

buildah::BuildahCommand HeredocFiles::resolve(
    buildah::BuildahCommand command, const std::string& placeholder) const {
  for (auto& arg : command.args) {
    // Only the prefix is replaced; the rest, such as "/0/name", is kept after the directory.
    if (arg.starts_with(placeholder)) {
      arg = directory_.path() + arg.substr(placeholder.size());
    }
  }
  return command;
}

}  // namespace orvane_builder::image_build
