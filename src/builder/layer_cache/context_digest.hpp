#pragma once

// What COPY and ADD read from the build context, reduced to one digest for
// the layer cache.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "builder/layer_cache/ignore_rules.hpp"

namespace orvane_builder::layer_cache {

// A digest of the context paths `sources` (absolute, inside `context`, as
// resolve_context_source gives them): the names, types, permission bits,
// sizes and contents of every file below them, link targets, and nothing
// that `ignore` (may be null) surely leaves out. A glob pattern takes in the
// whole directory it searches; a missing path counts as missing. Times and
// owners are left out: COPY does not keep owners, and a file touched without
// a change needs no new layer. nullopt when something cannot be read.
std::optional<std::string> digest_context_sources(
    const std::filesystem::path& context,
    const std::vector<std::string>& sources, const IgnoreRules* ignore);

}  // namespace orvane_builder::layer_cache
