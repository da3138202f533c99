#pragma once

// Ordering the images of a manifest into waves: every image comes after all
// images it depends on; the images of one wave can be built at once.

#include <string>
#include <vector>

#include "builder/error.hpp"
#include "builder/pipeline/manifest.hpp"

namespace orvane_builder::pipeline {

using Wave = std::vector<std::string>;

// The waves, in build order; within a wave, images keep manifest order.
// Fails with InvalidInstruction ("pipeline", "Image 'a' depends on unknown
// image 'b'") or CircularDependency (every image left unplaced, in manifest
// order). Pure: nothing is built.
Result<std::vector<Wave>> compute_waves(const KPipeline& pipeline);

}  // namespace orvane_builder::pipeline
