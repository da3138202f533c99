#pragma once

// The layer cache. A cache entry is an image in buildah's own storage named
// kCacheRepository + ":" + key, where the key is the chained SHA-256 of
// everything that decides a build's state at that point: the base image's
// identifier, then for each instruction its own cache key, the variables,
// working directory, user and shell it starts from, the commands it runs
// and what it reads (context file digests, earlier stages, named by their own
// keys or images). Entries carry no label and nothing else of ours, so a reused
// image is exactly what the build would have committed; they are pruned with
// `buildah rmi` by name (see the README).

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "builder/buildah/command.hpp"
#include "builder/buildah/runner.hpp"
#include "builder/dockerfile/instruction.hpp"
#include "builder/string_map.hpp"

namespace orvane_builder::layer_cache {

inline constexpr std::string_view kCacheRepository =
    "localhost/orvane-build-cache";

std::string cache_image_name(std::string_view key);

// The cache entries in buildah's storage: key → image identifier.
class CacheIndex {
 public:
  // From `buildah images --json` output; text that is not such a listing
  // gives an empty index.
  static CacheIndex from_images_json(std::string_view json);

  const std::string* find(const std::string& key) const;
  void insert(std::string key, std::string image_id);
  // Whether it was read from a listing: an entry it lacks was not in storage
  // when the images were listed.
  bool listed() const { return listed_; }

 private:
  std::map<std::string, std::string, std::less<>> entries_;
  bool listed_ = false;
};

// Whether a build may give an image the cache name of `key`: true the first
// time builds sharing `runner` ask. Builds of one pipeline that reach the
// same step at the same time name it once; a second name would take the
// name from the first image and leave that image without any.
bool claim_cache_key(const std::shared_ptr<buildah::CommandRunner>& runner,
                     const std::string& key);

// The image identifier in `buildah inspect` output, without "sha256:";
// nullopt when there is none.
std::optional<std::string> inspected_image_id(std::string_view json);

// The state of a stage that a step starts from, as far as it decides what
// the step does.
struct KeyState {
  StringMap env;
  StringMap args;  // declared build arguments with a value
  std::string workdir;
  std::string user;
  std::vector<std::string> shell;
};

// What a key needs to know about the build beyond the step itself.
struct KeyScope {
  std::optional<std::string> format;  // of the commits
  char escape = '\\';
  // Host paths that differ from build to build without changing what a
  // command does, replaced in commands before hashing.
  std::string context;
  std::string empty_dir;
  // What else shapes the committed images (dates, the final image's labels);
  // empty for none, so that keys without it stay as they were.
  std::string commit_extras{};
};

// The key of a stage's starting point: its base image and the state the
// first instruction sees.
std::string stage_start_key(std::string_view base_image_id,
                            const KeyState& start, const KeyScope& scope);

// The key after `instruction`, chained to the key before it. `reads` is the
// digest of what the step reads besides the container (context files and
// earlier stages).
std::string step_key(std::string_view previous,
                     const dockerfile::Instruction& instruction,
                     const KeyState& before,
                     const std::vector<buildah::BuildahCommand>& commands,
                     std::string_view reads, const KeyScope& scope);

// Whether a cache point is worth its commit after `work` worth of steps
// since the last one, when a commit costs about `commit_cost`: only when the
// steps it saves on a rebuild took many times as long, so that a first build
// pays at most a small share of its time for it.
// A commit is never taken to cost less than kLeastCommitCost.
inline constexpr int kCachePointPayoff = 20;
inline constexpr std::chrono::milliseconds kFirstCommitEstimate{1000};
inline constexpr std::chrono::milliseconds kLeastCommitCost{100};
bool worth_a_cache_point(std::chrono::milliseconds work,
                         std::chrono::milliseconds commit_cost);

}  // namespace orvane_builder::layer_cache
