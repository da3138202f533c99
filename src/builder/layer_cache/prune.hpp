#pragma once

// Removing layer cache entries: every one, or those made longer ago than a
// given duration. Only names in the cache's repository are ever removed,
// so an image a build did not make, or a cache entry that also carries a
// name of its own, keeps everything else.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "builder/buildah/runner.hpp"
#include "builder/error.hpp"

namespace orvane_builder::layer_cache {

struct PruneOptions {
  // Entries made less than this long before `now` stay; nullopt: none stays.
  std::optional<std::chrono::seconds> keep;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

struct PrunedEntry {
  std::string name;      // the cache name removed
  std::uint64_t bytes;   // the image's size, when it went with its last name
};

struct PruneReport {
  std::vector<PrunedEntry> removed;
  std::vector<std::string> in_use;  // a container still uses the image
  std::uint64_t bytes_freed = 0;
};

// Lists the storage's images and removes the cache names chosen. An entry
// that a working container still uses stays and is listed in `in_use`.
// Fails when the listing or another removal fails.
Result<PruneReport> prune_cache(buildah::CommandRunner& runner,
                                const PruneOptions& options);

// The size buildah prints for an image ("2.13 MB", "512 B", "1.2 GB"), in
// bytes; nullopt when it is not such a text.
std::optional<std::uint64_t> parse_image_size(std::string_view text);

// Bytes as buildah shows them: decimal units, three significant digits.
std::string format_bytes(std::uint64_t bytes);

}  // namespace orvane_builder::layer_cache
