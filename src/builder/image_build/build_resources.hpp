#pragma once

// What one build makes in buildah's storage besides its result: working
// containers, the images of intermediate stages, and the mounted roots of
// containers. Whatever is still held when the resources go is removed, the
// way ChildProcess reaps its child; a commit that removes its container
// hands that container back first. Stages built at once share one.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "builder/buildah/runner.hpp"
#include "builder/image_build/build_record.hpp"
#include "builder/image_build/storage_reserve.hpp"
#include "builder/error.hpp"

namespace orvane_builder::image_build {

class BuildResources {
 public:
  // `runner` creates and mounts; `cleanup` removes, and must still work
  // after an interrupt stopped `runner`.
  BuildResources(std::shared_ptr<buildah::CommandRunner> runner,
                 std::shared_ptr<buildah::CommandRunner> cleanup);
  BuildResources(const BuildResources&) = delete;
  BuildResources& operator=(const BuildResources&) = delete;
  ~BuildResources();

  // A working container from `image` (`buildah from`), held until removed.
  // `format` "docker" makes it a Docker-format container, which keeps
  // HEALTHCHECK, SHELL and ONBUILD without buildah warning they are dropped.
  // `options` go before the image (pull policy, registry access).
  Result<std::string> create_container(
      const std::string& image, const std::string& format = "oci",
      const std::vector<std::string>& options = {});
  void remove_container(const std::string& container);
  // `container`, still held, has the files of the image `image`.
  void same_files(const std::string& image, const std::string& container);
  // A held container with the files of `name`: the container itself, or
  // one given to same_files for that image.
  std::optional<std::string> container_with_files_of(
      const std::string& name) const;
  // `container` is gone by other means (a commit with --rm).
  void container_gone(const std::string& container);

  // The container's root file system as `buildah mount` shows it, mounted
  // on first use (with the vfs driver, its layer's directory, which needs
  // no mount); nullopt where buildah cannot mount it (rootless).
  std::optional<std::filesystem::path> container_root(
      const std::string& container);

  // The root as container_root() finds it without a process: known
  // already, or the vfs layer's directory. Nullopt otherwise.
  std::optional<std::filesystem::path> unmounted_root(
      const std::string& container);

  // Keeps a record of what is held in `directory` (BuildRecord), so that
  // a later build removes it if this process is killed, and a reserve of
  // space in the storage under `graph_root` (StorageReserve), given back
  // before the clean-up.
  void keep_record(const std::optional<std::filesystem::path>& directory,
                   const std::optional<std::filesystem::path>& graph_root,
                   const std::string& build_id);
  // An image the next commit makes under `name`: recorded before it exists.
  void will_commit(const std::string& name);

  // A private directory of the build's on the host, in the record.
  void add_directory(const std::string& path);

  // An image this build made that is not its result.
  void add_intermediate_image(std::string image);

  // Removes every held container but `keep`, newest first, as clean_up
  // would; for the end of a build, while its result is committed.
  void remove_containers_except(const std::string& keep);

  // Removes every container in reverse order of creation, then the
  // intermediate images with one call, which goes on past an image it
  // cannot remove. Outcomes are ignored: nothing is left to try.
  void clean_up();

 private:
  // What container_root() found for `container`, if it was asked.
  std::optional<std::optional<std::filesystem::path>> known_root(
      const std::string& container) const;
  std::optional<std::filesystem::path> vfs_root(
      const std::string& container) const;
  std::shared_ptr<buildah::CommandRunner> runner_;
  std::shared_ptr<buildah::CommandRunner> cleanup_;
  std::map<std::string, std::string> image_files_;  // image → container
  mutable std::mutex mutex_;  // guards the lists, never held while buildah runs
  std::vector<std::string> containers_;
  std::map<std::string, std::optional<std::filesystem::path>> roots_;
  std::vector<std::string> intermediate_images_;
  std::unique_ptr<BuildRecord> record_;
  std::unique_ptr<StorageReserve> reserve_;
};

}  // namespace orvane_builder::image_build
