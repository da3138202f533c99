#pragma once

// A little space held in the storage's own file system while a build runs.
// When a step fills the disk, buildah cannot even remove the container it
// filled: it rewrites its layer list before it deletes a layer, and that
// write fails, which leaves the layer behind with no container to reach it
// by. Giving the reserve back before the clean-up makes that room.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace orvane_builder::image_build {

class StorageReserve {
 public:
  static constexpr std::uintmax_t kBytes = 2 << 20;

  StorageReserve() = default;
  // A file of kBytes under `graph_root`, named by the build; none when
  // there is no root or no room (best effort: the build goes on).
  StorageReserve(const std::optional<std::filesystem::path>& graph_root,
                 const std::string& build_id);
  StorageReserve(const StorageReserve&) = delete;
  StorageReserve& operator=(const StorageReserve&) = delete;
  ~StorageReserve();

  void release();
  const std::optional<std::filesystem::path>& file() const { return file_; }

  // Where the reserve of `build_id` lives, to remove a dead build's.
  static std::filesystem::path path(const std::filesystem::path& graph_root,
                                    const std::string& build_id);

 private:
  std::optional<std::filesystem::path> file_;
};

}  // namespace orvane_builder::image_build
