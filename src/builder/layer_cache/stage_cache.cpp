/*
 * Computes and looks up layer cache keys for one build. set_context records the build context and
 * the ignore file. stage_keys chains a start key with one key per step, each step's key folding in
 * a digest of what the step reads. The index of cache images is loaded lazily, or on a background
 * thread started by prefetch_index. cached_prefix, find and insert consult that index, with misses
 * falling back to the registry cache and inserts queued for publishing. lock and stored let a
 * caller check, under a key's lock, whether another process named the entry after the index was
 * read.
 */
#include "builder/layer_cache/stage_cache.hpp"

#include "builder/file_io.hpp"
#include "builder/layer_cache/context_digest.hpp"
#include "builder/layer_cache/sha256.hpp"
#include "builder/log.hpp"

namespace orvane_builder::layer_cache {

namespace df = dockerfile;

StageCache::StageCache(std::shared_ptr<buildah::CommandRunner> runner,
                       std::shared_ptr<buildah::CommandRunner> claims,
                       std::optional<std::string> format,
                       LocalImageId local_image_id)
    : runner_(std::move(runner)),
      claims_(std::move(claims)),
      format_(std::move(format)),
      local_image_id_(std::move(local_image_id)) {}

void StageCache::set_context(
    std::filesystem::path context, char escape,
    const std::optional<std::filesystem::path>& ignore_file) {
  context_ = std::move(context);
  escape_ = escape;
  if (!ignore_file) {
    return;
  }
  // An unreadable ignore file leaves no rules and an empty digest, and sets a flag that later
  // keeps every step reading through it out of the cache.
  const auto text = read_text_file(*ignore_file);
  if (!text) {
    ignore_unreadable_ = true;
    return;
  }
  ignore_rules_ = IgnoreRules::parse(*text);
  // The digest covers both the ignore file's name and its content, so renaming or editing the file
  // changes the keys of the steps that honour it.
  ignore_digest_ =
      Sha256().field(ignore_file->filename().string()).field(*text).hex();
}

std::vector<std::string> StageCache::stage_keys(std::string_view base_image_id,
                                                const KeyState& start,
                                                const NextStep& next,
                                                std::string commit_extras) {
  KeyScope scope{format_, escape_, context_.string(), "",
                 std::move(commit_extras)};
  std::vector<std::string> keys{stage_start_key(base_image_id, start, scope)};
  // Each key is built from the previous one, so a change in any earlier step changes every later
  // key. The chain ends where next gives nullopt or a step's reads cannot be captured; if step 2
  // is opaque, only keys[0] to keys[2] result.
  for (std::size_t j = 0;; ++j) {
    const auto step = next(j);
    if (!step) {
      break;
    }
    const auto reads = reads_digest(step->reads);
    if (!reads) {
      break;
    }
    scope.empty_dir = step->empty_dir;
    keys.push_back(step_key(keys.back(), *step->instruction, step->before,
                            step->commands, *reads, scope));
  }
  return keys;
}

std::optional<std::string> StageCache::reads_digest(const StepReads& reads) {
  if (reads.opaque) {
    return std::nullopt;
  }
  Sha256 hash;
  // The image count is hashed first, which fixes where the list of images ends and the next field
  // begins.
  hash.field("images").field(std::to_string(reads.images.size()));
  for (const auto& image : reads.images) {
    hash.field(image);
  }
  if (reads.keeps_source_owners) {
    hash.field("source owners");
  }
  // When images read by name are pulled afresh, any step that reads one gets no key at all.
  if (!reads.outside_images.empty() && outside_pulled_) {
    return std::nullopt;
  }
  for (const auto& name : reads.outside_images) {
    // buildah tries a working container of that name first, and a name
    // without "/", ":" or "@" could be one; an image that is not local yet
    // is pulled, and nothing says what arrives.
    if (name.find_first_of("/:@") == std::string::npos) {
      return std::nullopt;
    }
    // Without a lookup function, every outside image counts as unknown, and the step gets no key.
    const auto id = local_image_id_ ? local_image_id_(name) : std::nullopt;
    if (!id) {
      return std::nullopt;
    }
    hash.field("outside").field(name).field(*id);
  }
  if (!reads.context_paths.empty()) {
    // Only steps that honour the ignore file are kept out when that file could not be read.
    if (reads.through_ignore_file && ignore_unreadable_) {
      return std::nullopt;
    }
    const IgnoreRules* ignore =
        reads.through_ignore_file && ignore_rules_ ? &*ignore_rules_ : nullptr;
    const auto digest =
        digest_context_sources(context_, reads.context_paths, ignore);
    if (!digest) {
      log::debug(log::kBuilder,
                 "Cannot read every context file of a step; it is not cached");
      return std::nullopt;
    }
    hash.field("context").field(*digest);
    // Steps that do not go through the ignore rules hash an empty digest here.
    hash.field("ignore").field(ignore != nullptr ? ignore_digest_ : "");
  }
  return hash.hex();
}

namespace {

// The images with their IDs and names. The storage's own list of them
// (`<graphroot>/<driver>-images/images.json`, replaced whole by a rename on
// each change) has what `buildah images --json` prints of each under the
// same keys: read without a process where it can be.
Result<buildah::CommandOutput> list_images(
    const std::shared_ptr<buildah::CommandRunner>& runner) {
  // This fast path derives the images file from the containers directory, for example
  // ".../overlay-containers" gives ".../overlay-images/images.json"; any miss falls back to
  // running buildah.
  if (const auto containers = runner->containers_directory()) {
    constexpr std::string_view kSuffix = "-containers";
    const std::string name = containers->filename().string();
    if (name.ends_with(kSuffix)) {
      const auto file =
          containers->parent_path() /
          (name.substr(0, name.size() - kSuffix.size()) + "-images") /
          "images.json";
      if (auto text = read_text_file(file)) {
        // The file is wrapped as successful command output with exit code 0, so callers handle
        // both sources the same way.
        return buildah::CommandOutput{std::move(*text), "", 0};
      }
    }
  }
  return runner->execute(
      buildah::BuildahCommand("images").arg("--json").arg("--no-trunc"));
}

}  // namespace

void StageCache::prefetch_index() {
  // A second listing is never started while an index exists or a listing is still pending.
  if (index_ || listing_.valid()) {
    return;
  }
  listing_ = std::async(std::launch::async,
                        [runner = runner_] { return list_images(runner); });
}

void StageCache::relist() {
  if (listing_.valid()) {
    // A pending listing may predate removals, so it is awaited and discarded together with the
    // index.
    listing_.wait();
    listing_ = {};
  }
  index_.reset();
}

CacheIndex& StageCache::index() {
  if (!index_) {
    const auto listed =
        listing_.valid() ? listing_.get() : list_images(runner_);
    if (listed && listed->success()) {
      index_ = CacheIndex::from_images_json(listed->stdout_text);
    } else {
      log::warn(log::kBuilder,
                "Cannot list images; building without the layer cache");
      index_ = CacheIndex{};
    }
  }
  return *index_;
}

std::size_t StageCache::resume_limit(const df::Stage& stage) const {
  // Only the Docker format keeps ONBUILD triggers, so other formats may resume at any instruction.
  if (format_ != "docker") {
    return stage.instructions.size();
  }
  for (std::size_t j = 0; j < stage.instructions.size(); ++j) {
    const auto* onbuild =
        std::get_if<df::OnbuildInstruction>(&stage.instructions[j].value);
    // With a trigger-setting ONBUILD at index 3, the limit is 3, so resuming happens at that
    // instruction or earlier.
    if (onbuild != nullptr && onbuild->instruction) {
      return j;
    }
  }
  return stage.instructions.size();
}

std::optional<std::size_t> StageCache::cached_prefix(
    const std::vector<std::string>& keys, std::size_t count,
    std::size_t limit) {
  if (keys.empty()) {
    return std::nullopt;
  }
  auto& local = index();
  // Local storage first; a registry only for what it lacks, so that only a
  // hit is pulled. A failed lookup (an interrupt) is a miss: the next
  // command fails with it.
  const auto cached = [&](const std::string& key) {
    if (local.find(key) != nullptr) {
      return true;
    }
    if (!registry_ || !registry_->reads()) {
      return false;
    }
    const auto fetched = registry_->fetch(key);
    if (!fetched || !*fetched) {
      return false;
    }
    // A registry hit goes straight into the index, not through insert, so later lookups find it
    // locally and it is not queued for publishing.
    local.insert(key, **fetched);
    return true;
  };
  // Positions are tried from the longest to the shortest. The whole stage (k == count) is allowed
  // even past the limit; for example, with count 5 and limit 2, keys[5] is tried, 4 and 3 are
  // skipped, and then 2, 1 and 0 are tried.
  for (std::size_t k = keys.size(); k-- > 0;) {
    // A whole stage from the cache needs no container, so no `from`.
    if ((k == count || k <= limit) && cached(keys[k])) {
      return k;
    }
  }
  return std::nullopt;
}

const std::string* StageCache::find(const std::string& key) {
  return index().find(key);
}

void StageCache::insert(const std::string& key, const std::string& image_id) {
  index().insert(key, image_id);
  if (registry_) {
    registry_->made(key);  // every insert is an entry this build committed
  }
}

// This delegates to the shared claims runner, so builds that share it see each key's first claim
// only once.
bool StageCache::claim(const std::string& key) {
  return claim_cache_key(claims_, key);
}

Result<buildah::StorageLock> StageCache::lock(const std::string& key) {
  return buildah::StorageLock::acquire(runner_->lock_directory(),
                                       buildah::cache_key_lock(key));
}

Result<std::optional<std::string>> StageCache::stored(
    const std::string& key, const buildah::StorageLock& held) {
  // buildah is skipped only when the index came from a real listing, lacked the key, and no
  // process has marked the lock; in every other case, the image is inspected.
  if (index_ && index_->listed() && index_->find(key) == nullptr &&
      !held.ever_named()) {
    return std::nullopt;
  }
  ORVANE_TRY_ASSIGN(const auto inspected,
                    runner_->execute(buildah::BuildahCommand("inspect")
                                         .arg("--type")
                                         .arg("image")
                                         .arg(cache_image_name(key))));
  // A failed inspect is taken as no image carrying the name.
  if (!inspected.success()) {
    return std::nullopt;
  }
  return inspected_image_id(inspected.stdout_text);
}

}  // namespace orvane_builder::layer_cache
