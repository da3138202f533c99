/*
 * Turns a finished build's result into the text block printed after it: the image id, the tags
 * joined by commas, the layer count and the build time.
 */
#include "cli/build_summary.hpp"

#include <cstdio>

namespace orvane_build {

std::string build_summary(const orvane_builder::image_build::BuildResult& result) {
  std::string out = "\nImage ID: " + result.image_id + "\n";
  if (!result.tags.empty()) {
    out += "Tags:     ";
    for (std::size_t i = 0; i < result.tags.size(); ++i) {
      out += (i == 0 ? "" : ", ") + result.tags[i];
    }
    out += "\n";
  }
  out += "Layers:   " + std::to_string(result.layer_count) + "\n";
  char seconds[32];
  // The time is converted from milliseconds and printed with one decimal, so 1234 ms becomes
  // "1.2s".
  std::snprintf(seconds, sizeof seconds, "%.1f",
                static_cast<double>(result.build_time_ms) / 1000.0);
  out += std::string("Time:     ") + seconds + "s\n";
  return out;
}

}  // namespace orvane_build
