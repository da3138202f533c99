/*
 * Orders a pipeline's images into waves with a topological sort. Each image counts its distinct
 * unmet dependencies. Placing an image lowers the count of each image that waits on it, and images
 * whose count reaches zero form the next wave. Unknown dependency names fail before any wave is
 * formed. Images whose count never reaches zero are reported as the cycle.
 */
#include "builder/pipeline/waves.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace orvane_builder::pipeline {

Result<std::vector<Wave>> compute_waves(const KPipeline& pipeline) {
  const auto& images = pipeline.images;
  std::unordered_map<std::string_view, std::size_t> index;
  for (std::size_t i = 0; i < images.size(); ++i) {
    index.emplace(images[i].first, i);
  }
  // Number of distinct unmet dependencies per image, and who waits on whom.
  std::vector<std::size_t> unmet(images.size(), 0);
  std::vector<std::vector<std::size_t>> dependents(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    std::unordered_set<std::size_t> seen;
    for (const auto& dependency : images[i].second.depends_on) {
      const auto found = index.find(dependency);
      if (found == index.end()) {
        return fail(InvalidInstruction{
            "pipeline", "Image '" + images[i].first +
                            "' depends on unknown image '" + dependency + "'"});
      }
      // The set makes a dependency listed twice count once, because its placement decrements only
      // once; counting it twice would leave the image unplaced and reported as circular.
      if (seen.insert(found->second).second) {
        ++unmet[i];
        dependents[found->second].push_back(i);
      }
    }
  }
  std::vector<Wave> waves;
  std::vector<bool> placed(images.size(), false);
  std::vector<std::size_t> ready;
  for (std::size_t i = 0; i < images.size(); ++i) {
    if (unmet[i] == 0) {
      ready.push_back(i);
    }
  }
  std::size_t placed_count = 0;
  while (!ready.empty()) {
    // `next` collects dependents in the order their last dependency was placed, so sorting the
    // indices restores manifest order within the wave.
    std::sort(ready.begin(), ready.end());
    Wave wave;
    std::vector<std::size_t> next;
    for (const auto i : ready) {
      wave.push_back(images[i].first);
      placed[i] = true;
      ++placed_count;
      for (const auto dependent : dependents[i]) {
        if (--unmet[dependent] == 0) {
          next.push_back(dependent);
        }
      }
    }
    waves.push_back(std::move(wave));
    ready = std::move(next);
  }
  // For a→b and b→a, neither count starts at zero, so no wave forms and both are reported; an
  // image that only depends on a cycle member is reported with them.
  if (placed_count < images.size()) {
    std::vector<std::string> remaining;
    for (std::size_t i = 0; i < images.size(); ++i) {
      if (!placed[i]) {
        remaining.push_back(images[i].first);
      }
    }
    return fail(CircularDependency{std::move(remaining)});
  }
  return waves;
}

}  // namespace orvane_builder::pipeline
