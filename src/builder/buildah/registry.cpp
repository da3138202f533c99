/*
 * Helpers for registry access: buildah subcommands with retry flags, the registry host behind an
 * image reference, and spotting network failures in error text. A mutex-guarded set for each
 * runner remembers the registries found unreachable through that runner.
 */
#include "builder/buildah/registry.hpp"

#include <map>
#include <mutex>
#include <set>

namespace orvane_builder::buildah {
namespace {

std::mutex g_mutex;
// By the runner's control block, like claims on cache names: a later
// runner never inherits what an earlier one found.
std::map<std::weak_ptr<CommandRunner>, std::set<std::string>,
         std::owner_less<>>
    g_unreachable;

}  // namespace

BuildahCommand with_retries(std::string subcommand) {
  return BuildahCommand(std::move(subcommand))
      .arg("--retry")
      .arg(std::to_string(kRegistryRetries))
      .arg("--retry-delay")
      .arg(std::string(kRegistryRetryDelay));
}

// A first path component holding a dot or a colon, or equal to localhost, is a host; otherwise the
// host is docker.io. For example, "quay.io/a/b" gives "quay.io", while "library/alpine" and
// "alpine" give "docker.io".
std::string registry_of(std::string_view reference) {
  constexpr std::string_view kTransport = "docker://";
  if (reference.starts_with(kTransport)) {
    reference.remove_prefix(kTransport.size());
  }
  const auto slash = reference.find('/');
  if (slash != std::string_view::npos) {
    const auto first = reference.substr(0, slash);
    if (first.find_first_of(".:") != std::string_view::npos ||
        first == "localhost") {
      return std::string(first);
    }
  }
  return "docker.io";
}

bool is_unreachable(std::string_view error) {
  for (const std::string_view marker :
       {"connection refused", "no such host", "network is unreachable",
        "i/o timeout", "no route to host", "connection reset by peer"}) {
    if (error.find(marker) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

bool mark_unreachable(const std::shared_ptr<CommandRunner>& runner,
                      const std::string& registry) {
  const std::lock_guard lock(g_mutex);
  // Entries of destroyed runners are pruned on each mark, so the map does not keep dead runners.
  std::erase_if(g_unreachable,
                [](const auto& entry) { return entry.first.expired(); });
  // Returns true only the first time a registry is marked for a runner.
  return g_unreachable[runner].insert(registry).second;
}

bool known_unreachable(const std::shared_ptr<CommandRunner>& runner,
                       const std::string& registry) {
  const std::lock_guard lock(g_mutex);
  const auto found = g_unreachable.find(std::weak_ptr<CommandRunner>(runner));
  return found != g_unreachable.end() && found->second.contains(registry);
}

}  // namespace orvane_builder::buildah
