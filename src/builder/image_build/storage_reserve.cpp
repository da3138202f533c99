/*
 * Creates one file of allocated blocks per build under the storage root and deletes it on release
 * or destruction; each failure only logs a message and records no file.
 */
#include "builder/image_build/storage_reserve.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "builder/log.hpp"

namespace orvane_builder::image_build {

namespace fs = std::filesystem;

fs::path StorageReserve::path(const fs::path& graph_root,
                              const std::string& build_id) {
  return graph_root / ".orvane-build-reserve" / build_id;
}

StorageReserve::StorageReserve(const std::optional<fs::path>& graph_root,
                               const std::string& build_id) {
  if (!graph_root || build_id.empty()) {
    return;
  }
  const fs::path file = path(*graph_root, build_id);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  // With O_EXCL, open fails when a file of this name already exists, so this object never unlinks
  // a reserve it did not create itself.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                        0600);
  if (fd < 0) {
    log::debug(log::kBuilder, "No space reserved in " + graph_root->string());
    return;
  }
  // Real blocks, not a sparse file: only those can be given back.
  const int failed = ::posix_fallocate(fd, 0, kBytes);
  ::close(fd);
  if (failed != 0) {
    ::unlink(file.c_str());
    log::debug(log::kBuilder, "No space reserved in " + graph_root->string());
    return;
  }
  file_ = file;
}

StorageReserve::~StorageReserve() { release(); }

// Clearing file_ makes this idempotent: the destructor that follows an explicit release unlinks
// nothing.
void StorageReserve::release() {
  if (file_) {
    ::unlink(file_->c_str());
    file_.reset();
  }
}

}  // namespace orvane_builder::image_build
