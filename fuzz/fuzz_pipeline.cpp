// Pipeline manifests through reading and wave ordering: every image is
// placed exactly once, after everything it depends on.

#include <cstddef>
#include <map>

#include "builder/pipeline/manifest.hpp"
#include "builder/pipeline/waves.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvane_fuzz::capture_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  namespace pipeline = orvane_builder::pipeline;
  const auto manifest =
      pipeline::parse_pipeline(orvane_fuzz::as_text(data, size));
  if (!manifest) {
    orvane_fuzz::exercise(manifest.error());
    return 0;
  }
  for (const auto& [name, image] : manifest->images) {
    // Every key in the image map must be found again by name.
    ORVANE_FUZZ_CHECK(manifest->find(name) != nullptr);
    for (const auto& tag : image.tags) {
      (void)pipeline::substitute_vars(tag, manifest->vars);
    }
  }
  const auto waves = pipeline::compute_waves(*manifest);
  if (!waves) {
    orvane_fuzz::exercise(waves.error());
    return 0;
  }
  // Maps each placed name to its wave index; a failed emplace means a name occurs twice, in one
  // wave or in two.
  std::map<std::string, std::size_t> wave_of;
  for (std::size_t w = 0; w < waves->size(); ++w) {
    ORVANE_FUZZ_CHECK(!(*waves)[w].empty());
    for (const auto& name : (*waves)[w]) {
      ORVANE_FUZZ_CHECK(wave_of.emplace(name, w).second);
    }
  }
  // The number of distinct placed names must equal the number of images.
  ORVANE_FUZZ_CHECK(wave_of.size() == manifest->images.size());
  for (const auto& [name, image] : manifest->images) {
    for (const auto& dependency : image.depends_on) {
      const auto placed = wave_of.find(dependency);
      // Each dependency must sit in a strictly earlier wave, so a dependency placed in the same
      // wave fails.
      ORVANE_FUZZ_CHECK(placed != wave_of.end() &&
                        placed->second < wave_of[name]);
    }
  }
  return 0;
}
