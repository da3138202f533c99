#pragma once

// Reading the few files the program reads: Dockerfiles, KImagefiles,
// manifests, release files. Never throws.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "builder/error.hpp"

namespace orvane_builder {

// The whole file as UTF-8 text. Fails for a missing or unreadable file, a
// directory, anything that is not a regular file (a FIFO would block), and
// content that is not valid UTF-8.
std::expected<std::string, OsError> read_text_file(const std::filesystem::path& path);

// Writes `content` to a new file beside `path` and renames it over `path`:
// readers see the old file or the whole new one, and a failure leaves
// nothing behind. The new file gets `mode`.
std::expected<void, OsError> write_file_atomically(
    const std::filesystem::path& path, std::string_view content,
    unsigned mode = 0644);

// Whether the path's metadata can be read (symbolic links followed).
bool path_exists(const std::filesystem::path& path);

// Writes the whole of `content` to `fd`, going on after EINTR.
std::expected<void, OsError> write_all(int fd, std::string_view content);

// A new directory (mode 0700) under `parent` (default: the temporary
// directory), named `prefix`-XXXXXX.
std::expected<std::string, OsError> make_temp_directory(
    std::string_view prefix, const std::filesystem::path& parent = {});

// Owns a directory and removes it, with what it holds, when it goes.
class OwnedDirectory {
 public:
  explicit OwnedDirectory(std::string path) : path_(std::move(path)) {}
  OwnedDirectory(OwnedDirectory&& other) noexcept;
  OwnedDirectory& operator=(OwnedDirectory&&) = delete;
  OwnedDirectory(const OwnedDirectory&) = delete;
  OwnedDirectory& operator=(const OwnedDirectory&) = delete;
  ~OwnedDirectory();

  const std::string& path() const { return path_; }

 private:
  std::string path_;  // empty once moved from
};

}  // namespace orvane_builder
