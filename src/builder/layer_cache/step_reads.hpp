#pragma once

// What a step reads besides its working container, which its cache key must
// capture.

#include <string>
#include <vector>

namespace orvane_builder::layer_cache {

struct StepReads {
  std::vector<std::string> context_paths;   // absolute; may hold glob patterns
  bool through_ignore_file = false;         // COPY and ADD honour it
  std::vector<std::string> images;          // earlier stages: keys or images
  std::vector<std::string> outside_images;  // by name, from outside the build
  // COPY --from that gives the files their owners in the source; earlier
  // versions left them root's, and their cache entries must not serve it.
  bool keeps_source_owners = false;
  // Something no key can capture, such as a URL.
  bool opaque = false;
};

}  // namespace orvane_builder::layer_cache
