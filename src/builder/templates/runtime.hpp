#pragma once

// The built-in runtime templates: ready-made multi-stage Dockerfiles for
// common language runtimes, stored as constant text. `runtimes` lists them;
// a build reads a template's text exactly like a Dockerfile.

#include <array>
#include <optional>
#include <ostream>
#include <span>
#include <string_view>

namespace orvane_builder::templates {

enum class Runtime {
  node20,
  node22,
  python312,
  python313,
  rust,
  go,
  deno,
  bun
};

struct RuntimeInfo {
  std::string_view name;
  std::string_view description;
  std::span<const std::string_view> detect_files;  // informational only
};

// The runtime for a user-supplied name: full Unicode lower-casing, then an
// exact match against the accepted spellings ("node" is node20, "python" is
// python312). Surrounding blanks are not removed. nullopt when unknown.
std::optional<Runtime> from_name(std::string_view name);

const RuntimeInfo& info(Runtime runtime);

// The template's Dockerfile text.
std::string_view template_text(Runtime runtime);

// The eight runtimes in listing order.
const std::array<Runtime, 8>& all();

// Prints the canonical name.
std::ostream& operator<<(std::ostream& out, Runtime runtime);

}  // namespace orvane_builder::templates
