/*
 * Keeps track of what one build creates in buildah's storage: working containers, intermediate
 * images, and the root directory found for each container. Whatever is still held is removed when
 * clean_up runs or the object is destroyed. create_container adds each new container to the held
 * list, and also to the BuildRecord once keep_record has made one. remove_container and
 * container_gone undo that, and also drop the container's cached root and any image-to-container
 * link. One mutex guards the lists, and buildah commands always run with it released.
 */
#include "builder/image_build/build_resources.hpp"

#include <algorithm>

#include "builder/image_build/history.hpp"
#include "builder/log.hpp"
#include "builder/text.hpp"

namespace orvane_builder::image_build {

using buildah::BuildahCommand;

namespace {

std::string trimmed(std::string_view text) {
  return std::string(text::trim_ascii(text));
}

}  // namespace

BuildResources::BuildResources(std::shared_ptr<buildah::CommandRunner> runner,
                               std::shared_ptr<buildah::CommandRunner> cleanup)
    : runner_(std::move(runner)), cleanup_(std::move(cleanup)) {}

// After finish has called clean_up the lists are empty, so this call runs no buildah rm or rmi.
BuildResources::~BuildResources() { clean_up(); }

Result<std::string> BuildResources::create_container(
    const std::string& image, const std::string& format,
    const std::vector<std::string>& options) {
  BuildahCommand command("from");
  if (format == "docker") {
    command.arg("--format").arg("docker");
  }
  command.args.insert(command.args.end(), options.begin(), options.end());
  command.arg(image);
  ORVANE_TRY_ASSIGN(const auto created, runner_->execute_checked(command));
  // The name is the last line: ONBUILD triggers of the image run first and
  // print before it.
  const std::string_view printed = created.stdout_text;
  // Walks the lines from the end and skips blank ones. For example, with stdout "hook\nname\n" the
  // first slice is the empty text after the last newline, and the next slice is "name".
  std::string container;
  std::size_t end = printed.size();
  while (container.empty() && end > 0) {
    const std::size_t start = printed.rfind('\n', end - 1);
    const std::size_t from = start == std::string_view::npos ? 0 : start + 1;
    container = trimmed(printed.substr(from, end - from));
    end = start == std::string_view::npos ? 0 : start;
  }
  // The lock is taken only after buildah returns, so other threads are not blocked while the
  // container is created.
  const std::lock_guard lock(mutex_);
  containers_.push_back(container);
  if (record_) {
    record_->add_container(container);
  }
  return container;
}

void BuildResources::keep_record(
    const std::optional<std::filesystem::path>& directory,
    const std::optional<std::filesystem::path>& graph_root,
    const std::string& build_id) {
  const std::lock_guard lock(mutex_);
  // Containers created before this call are not copied into the new record; only later ones are
  // added to it.
  record_ = std::make_unique<BuildRecord>(directory, build_id);
  // Only a recorded build's reserve is found again if the build is killed.
  if (directory) {
    reserve_ = std::make_unique<StorageReserve>(graph_root, build_id);
  }
}

void BuildResources::add_directory(const std::string& path) {
  const std::lock_guard lock(mutex_);
  if (record_) {
    record_->add_directory(path);
  }
}

void BuildResources::will_commit(const std::string& name) {
  const std::lock_guard lock(mutex_);
  if (record_) {
    record_->add_image(name);
  }
}

void BuildResources::remove_container(const std::string& container) {
  (void)cleanup_->execute(BuildahCommand::rm(container));  // outcome ignored
  container_gone(container);
}

void BuildResources::same_files(const std::string& image,
                                const std::string& container) {
  const std::lock_guard lock(mutex_);
  image_files_[image] = container;
}

std::optional<std::string> BuildResources::container_with_files_of(
    const std::string& name) const {
  const std::lock_guard lock(mutex_);
  const auto known = image_files_.find(name);
  // A name with no same_files entry is looked up as a container name itself.
  const std::string& container =
      known == image_files_.end() ? name : known->second;
  if (std::ranges::find(containers_, container) == containers_.end()) {
    return std::nullopt;
  }
  return container;
}

void BuildResources::container_gone(const std::string& container) {
  const std::lock_guard lock(mutex_);
  std::erase(containers_, container);
  if (record_) {
    record_->remove_container(container);
  }
  // buildah reuses the names of removed containers
  roots_.erase(container);
  // Image links to this container are dropped, so container_with_files_of cannot return a name
  // that buildah may give to a new container.
  std::erase_if(image_files_, [&](const auto& entry) {
    return entry.second == container;
  });
}

std::optional<std::filesystem::path> BuildResources::container_root(
    const std::string& container) {
  // A cached nullopt also returns here, so a container that failed to mount is not tried again.
  if (auto known = known_root(container)) {
    return *known;
  }
  std::optional<std::filesystem::path> root = vfs_root(container);
  if (!root) {
    const auto mounted =
        runner_->execute(BuildahCommand("mount").arg(container));
    if (mounted && mounted->success() &&
        !trimmed(mounted->stdout_text).empty()) {
      root = trimmed(mounted->stdout_text);
    } else {
      log::debug(log::kBuilder, "Cannot mount container " + container +
                                    "; RUN mount points stay in the image");
    }
  }
  const std::lock_guard lock(mutex_);
  // Both outcomes are cached, a mounted path or nullopt.
  roots_[container] = root;
  return root;
}

// The outer optional says whether the container was asked about, and the inner optional holds what
// was found.
std::optional<std::optional<std::filesystem::path>> BuildResources::known_root(
    const std::string& container) const {
  const std::lock_guard lock(mutex_);
  const auto known = roots_.find(container);
  if (known == roots_.end()) {
    return std::nullopt;
  }
  return known->second;
}

std::optional<std::filesystem::path> BuildResources::unmounted_root(
    const std::string& container) {
  if (auto known = known_root(container)) {
    return *known;
  }
  auto root = vfs_root(container);
  // Only a found root is cached, so a later container_root call can still fall back to buildah
  // mount.
  if (root) {
    const std::lock_guard lock(mutex_);
    roots_[container] = root;
  }
  return root;
}

std::optional<std::filesystem::path> BuildResources::vfs_root(
    const std::string& container) const {
  // With the vfs driver a container's files are its layer's directory,
  // which `buildah mount` would only hand back: read from the storage's
  // list of containers instead, without a process.
  const auto containers = runner_->containers_directory();
  const auto graph = runner_->storage_root();
  if (!containers || !graph || containers->filename() != "vfs-containers") {
    return std::nullopt;
  }
  const auto layer = stored_container_layer(*containers, container);
  // Only a non-empty name of lower-case hex digits is joined into the path.
  if (!layer || layer->empty() ||
      layer->find_first_not_of("0123456789abcdef") != std::string::npos) {
    return std::nullopt;
  }
  std::error_code ec;
  auto root = *graph / "vfs" / "dir" / *layer;
  if (!std::filesystem::is_directory(root, ec)) {
    return std::nullopt;
  }
  return root;
}

void BuildResources::add_intermediate_image(std::string image) {
  const std::lock_guard lock(mutex_);
  if (record_) {
    record_->add_image(image);
  }
  intermediate_images_.push_back(std::move(image));
}

void BuildResources::remove_containers_except(const std::string& keep) {
  std::vector<std::string> containers;
  {
    const std::lock_guard lock(mutex_);
    // The list is copied under the lock, because remove_container takes the lock itself for each
    // entry.
    containers = containers_;
  }
  for (auto it = containers.rbegin(); it != containers.rend(); ++it) {
    if (*it != keep) {
      remove_container(*it);
    }
  }
}

void BuildResources::clean_up() {
  std::vector<std::string> containers;
  std::vector<std::string> images;
  {
    const std::lock_guard lock(mutex_);
    // Swapping empties the member lists at once, so containers created after this point are not
    // part of this pass.
    containers.swap(containers_);
    images.swap(intermediate_images_);
    roots_.clear();
    // A step may have filled the disk: buildah needs room to remove.
    if (reserve_) {
      reserve_->release();
    }
  }
  // Containers are removed newest first and before the images, so that no image is still in use by
  // a container when rmi runs.
  for (auto it = containers.rbegin(); it != containers.rend(); ++it) {
    (void)cleanup_->execute(BuildahCommand::rm(*it));
  }
  if (!images.empty()) {
    BuildahCommand rmi("rmi");
    for (const auto& image : images) {
      rmi.arg(image);
    }
    (void)cleanup_->execute(rmi);
  }
  // The record is dropped only after the removals, so a kill during them still leaves the record
  // naming what remains.
  const std::lock_guard lock(mutex_);
  record_.reset();  // everything it named is gone
}

}  // namespace orvane_builder::image_build
