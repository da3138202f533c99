/*
 * Builds and looks up the keys of the layer cache. Keys are SHA-256 hex digests fed field by
 * field, starting with kKeyVersion, a kind word and the base image or previous key, so each step
 * key depends on the whole chain before it. CacheIndex maps keys to image identifiers read from a
 * storage listing, and claim_cache_key keeps one process-wide record of the keys each runner has
 * already claimed.
 */
#include "builder/layer_cache/layer_cache.hpp"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "builder/layer_cache/sha256.hpp"

namespace orvane_builder::layer_cache {
namespace {

// Every key starts with this text, so changing it gives every key a new value and no existing
// entry is found.
constexpr std::string_view kKeyVersion = "orvane-build layer cache 1";

std::string without_digest_prefix(std::string id) {
  constexpr std::string_view kPrefix = "sha256:";
  // Only a leading "sha256:" is removed; an identifier without it is returned as given.
  if (id.compare(0, kPrefix.size(), kPrefix) == 0) {
    id.erase(0, kPrefix.size());
  }
  return id;
}

// `text` with every `from` that stands as a whole path (followed by
// nothing, "/" or ",") replaced by `to`.
std::string replace_path(std::string text, std::string_view from,
                         std::string_view to) {
  if (from.empty()) {
    return text;
  }
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    const std::size_t end = at + from.size();
    // Only the end of a match is checked: with from "/ctx", "/ctx/a,/ctx" becomes
    // "<context>/a,<context>" while "/ctxb" is left alone.
    if (end == text.size() || text[end] == '/' || text[end] == ',') {
      text.replace(at, from.size(), to);
      // Skipping past the inserted text keeps a replacement that contains from from being matched
      // again.
      at += to.size();
    } else {
      at = end;
    }
  }
  return text;
}

void add_state(Sha256& hash, const KeyState& state) {
  // Each list's length goes ahead of its entries, so where one list ends and the next begins is
  // part of the hash.
  hash.field("env").field(std::to_string(state.env.size()));
  for (const auto& [name, value] : state.env) {
    hash.field(name).field(value);
  }
  hash.field("args").field(std::to_string(state.args.size()));
  for (const auto& [name, value] : state.args) {
    hash.field(name).field(value);
  }
  hash.field("workdir").field(state.workdir);
  hash.field("user").field(state.user);
  hash.field("shell").field(std::to_string(state.shell.size()));
  for (const auto& word : state.shell) {
    hash.field(word);
  }
}

}  // namespace

bool claim_cache_key(const std::shared_ptr<buildah::CommandRunner>& runner,
                     const std::string& key) {
  // One mutex and one map serve every caller in the process.
  static std::mutex mutex;
  // By the runner's control block, which outlives the runner while its
  // weak pointer is held here, so a later runner never inherits claims.
  static std::map<std::weak_ptr<buildah::CommandRunner>, std::set<std::string>,
                  std::owner_less<>>
      claims;
  const std::lock_guard lock(mutex);
  // Entries whose runner has been destroyed are dropped on every call, so the map does not grow
  // with finished runners.
  std::erase_if(claims,
                [](const auto& entry) { return entry.first.expired(); });
  // insert reports true only when this runner had not yet claimed the key.
  return claims[runner].insert(key).second;
}

std::string cache_image_name(std::string_view key) {
  return std::string(kCacheRepository) + ":" + std::string(key);
}

CacheIndex CacheIndex::from_images_json(std::string_view json) {
  CacheIndex index;
  const auto document =
      nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
  if (document.is_discarded() || !document.is_array()) {
    return index;
  }
  // An array, even an empty one, counts as a listing, so a key missing from it means no such image
  // was stored.
  index.listed_ = true;
  const std::string prefix = std::string(kCacheRepository) + ":";
  for (const auto& image : document) {
    if (!image.is_object()) {
      continue;
    }
    const auto id = image.find("id");
    const auto names = image.find("names");
    if (id == image.end() || !id->is_string() || names == image.end() ||
        !names->is_array()) {
      continue;
    }
    for (const auto& name : *names) {
      if (!name.is_string()) {
        continue;
      }
      const auto& text = name.get_ref<const std::string&>();
      // A name that is only the repository and colon gives no key; an image with several cache
      // names is entered under each, and a later image under the same key replaces the earlier
      // one.
      if (text.size() > prefix.size() &&
          text.compare(0, prefix.size(), prefix) == 0) {
        index.insert(text.substr(prefix.size()),
                     without_digest_prefix(id->get<std::string>()));
      }
    }
  }
  return index;
}

const std::string* CacheIndex::find(const std::string& key) const {
  const auto it = entries_.find(key);
  // The pointer points into the index, so it sees a later insert under the same key and must not
  // outlive the index.
  return it == entries_.end() ? nullptr : &it->second;
}

void CacheIndex::insert(std::string key, std::string image_id) {
  entries_[std::move(key)] = std::move(image_id);
}

std::optional<std::string> inspected_image_id(std::string_view json) {
  const auto document =
      nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    return std::nullopt;
  }
  const auto id = document.find("FromImageID");
  // An empty FromImageID counts as none.
  if (id == document.end() || !id->is_string() ||
      id->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return without_digest_prefix(id->get<std::string>());
}

std::string stage_start_key(std::string_view base_image_id,
                            const KeyState& start, const KeyScope& scope) {
  Sha256 hash;
  hash.field(kKeyVersion).field("stage").field(base_image_id);
  hash.field(scope.format ? "format " + *scope.format : "format default");
  hash.field(std::string(1, scope.escape));
  if (!scope.commit_extras.empty()) {
    hash.field("commit").field(scope.commit_extras);
  }
  add_state(hash, start);
  return hash.hex();
}

std::string step_key(std::string_view previous,
                     const dockerfile::Instruction& instruction,
                     const KeyState& before,
                     const std::vector<buildah::BuildahCommand>& commands,
                     std::string_view reads, const KeyScope& scope) {
  Sha256 hash;
  hash.field(kKeyVersion).field("step").field(previous);
  hash.field(instruction.cache_key());
  add_state(hash, before);
  hash.field("commands").field(std::to_string(commands.size()));
  for (const auto& command : commands) {
    hash.field(std::to_string(command.args.size()));
    for (const auto& arg : command.args) {
      // The empty-directory path is replaced only when an argument equals it exactly, while
      // context paths are replaced inside arguments, so builds from different host directories can
      // share keys.
      hash.field(!scope.empty_dir.empty() && arg == scope.empty_dir
                     ? std::string("<empty>")
                     : replace_path(arg, scope.context, "<context>"));
    }
    hash.field(std::to_string(command.env.size()));
    for (const auto& [name, value] : command.env) {
      hash.field(name).field(value);
    }
    // An input is hashed, tagged, only when the command has one.
    if (command.input) {
      hash.field("input").field(*command.input);
    }
  }
  hash.field("reads").field(reads);
  return hash.hex();
}

bool worth_a_cache_point(std::chrono::milliseconds work,
                         std::chrono::milliseconds commit_cost) {
  // The commit cost is raised to at least 100 ms before the factor 20 applies: a cost of 50 ms
  // needs 2000 ms of work, a cost of 300 ms needs 6000 ms.
  return work >= kCachePointPayoff * std::max(commit_cost, kLeastCommitCost);
}

}  // namespace orvane_builder::layer_cache
