#pragma once

// A RUN's writes under a volume its stage declared do not reach the image,
// as with buildah bud and Docker's classic builder, while COPY and ADD may
// still fill the volume. buildah run would bind a copy of its own over each
// volume of the container's configuration, but it makes the mount point at
// the path as written and fails where that runs through a symbolic link
// ("creating mountpoint … file exists"). So the build keeps the stage's
// volumes out of the configuration until a commit and undoes a RUN's writes
// itself: what the volumes hold is copied aside before the step and put
// back after it, as bud does. Roots are host directories as `buildah mount`
// shows them; every path is resolved inside its root.

#include <filesystem>
#include <string>
#include <vector>

#include "builder/error.hpp"
#include "builder/image_build/seeded_mounts.hpp"

namespace orvane_builder::image_build {

// Makes the directory `path` (absolute in the container whose root is
// `root`) and its missing parents, mode 0755, as bud's VOLUME does. A path
// that is there but no directory is an error naming it.
Result<void> make_volume_directory(const std::filesystem::path& root,
                                   const std::string& path);

// Whether `path` (absolute in the container whose root is `root`) runs
// through a symbolic link there, which buildah run cannot mount a volume on.
bool runs_through_link(const std::filesystem::path& root,
                       const std::string& path);

class VolumeSnapshot {
 public:
  // Copies what each of `volumes` holds into a new directory under
  // `parent`, making the volumes that are missing first. A volume inside
  // another one comes with it.
  static Result<VolumeSnapshot> take(const std::filesystem::path& root,
                                     const std::vector<std::string>& volumes,
                                     const std::filesystem::path& parent);

  // Each volume holds exactly what it held when taken, with its own owner
  // and mode. A volume the step removed is made again; one whose path now
  // runs through a symbolic link is an error, never followed.
  Result<void> restore() const;

 private:
  struct Saved {
    std::string path;  // in the root, free of symbolic links
    SeededCache copy;
  };
  VolumeSnapshot(std::filesystem::path root, std::vector<Saved> saved)
      : root_(std::move(root)), saved_(std::move(saved)) {}

  std::filesystem::path root_;
  std::vector<Saved> saved_;
};

}  // namespace orvane_builder::image_build
