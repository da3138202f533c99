#pragma once

// Talking to registries: buildah's own bounded retries on push and pull, the
// registry an image reference names, and which registries the builds
// sharing a runner found unreachable, so that a registry that is down is
// reported once rather than once per image or cache entry.

#include <memory>
#include <string>
#include <string_view>

#include "builder/buildah/command.hpp"
#include "builder/buildah/runner.hpp"

namespace orvane_builder::buildah {

// buildah waits this long between attempts and gives up after this many
// retries; then the command fails with the registry's message.
inline constexpr int kRegistryRetries = 3;
inline constexpr std::string_view kRegistryRetryDelay = "2s";

// `buildah SUBCOMMAND --retry N --retry-delay D`, for push and pull.
BuildahCommand with_retries(std::string subcommand);

// The registry part of an image reference ("docker://" allowed in front):
// the first component when it holds a "." or ":" or is "localhost",
// otherwise docker.io.
std::string registry_of(std::string_view reference);

// Whether a failed push or pull never reached the registry at all
// (connection refused, no such host, …), as opposed to a refusal or a miss
// from a registry that answered.
bool is_unreachable(std::string_view error);

// Records that `registry` cannot be reached for the builds sharing
// `runner` (as claims on cache names are shared): true the first time, when
// the caller reports it.
bool mark_unreachable(const std::shared_ptr<CommandRunner>& runner,
                      const std::string& registry);
bool known_unreachable(const std::shared_ptr<CommandRunner>& runner,
                       const std::string& registry);

}  // namespace orvane_builder::buildah
