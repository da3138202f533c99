#pragma once

#include <string_view>

namespace orvane_builder::kimage {

// Whether a file is a KImagefile rather than a Dockerfile: its final
// component contains "KImagefile", or its extension is "yaml" or "yml".
// The one test for a file named to `build -f`, `validate`, a pipeline image
// or a nested build.
bool is_kimagefile_path(std::string_view path);

// Whether file content looks like a KImagefile: after leading white space it
// starts with version:, runtime:, base:, stages: or wasm:.
bool looks_like_kimagefile(std::string_view content);

// Whether file content looks like a pipeline manifest: a line starts with
// the top-level key images:.
bool looks_like_pipeline(std::string_view content);

}  // namespace orvane_builder::kimage
