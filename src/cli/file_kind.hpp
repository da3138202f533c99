#pragma once

#include <string_view>

namespace orvane_build {

// Whether a file named on the command line is a KImagefile: its final
// component contains "KImagefile", or its extension is "yaml" or "yml".
bool is_kimagefile_path(std::string_view path);

// Whether file content looks like a KImagefile: after leading white space it
// starts with version:, runtime:, base:, stages: or wasm:.
bool looks_like_kimagefile(std::string_view content);

}  // namespace orvane_build
