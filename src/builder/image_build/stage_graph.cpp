/*
 * Works out, before any stage runs, which stages a build needs and how each is read. plan_stages
 * picks the target, then lets an Inputs per stage collect the earlier stages its FROM, COPY
 * --from, bind mounts and cache mounts refer to, resolving each reference with earlier_stage. A
 * second pass walks from the target down to stage 0, marking needed stages, which inputs must be
 * committed images (FROM bases, bind mounts, every earlier stage when the base is unknown) and
 * which are copied from. A reference holding '$', or a FROM word that fails to expand, is taken to
 * read every earlier stage.
 */
#include "builder/image_build/stage_graph.hpp"

#include <algorithm>

#include "builder/image_build/variables.hpp"
#include "builder/text.hpp"

namespace orvane_builder::image_build {
namespace {

namespace df = dockerfile;

// The latest stage before `before` that `reference` names the way later
// steps look stages up: by name as written or in lower case, and, unless
// only names count (FROM), by index.
std::optional<std::size_t> earlier_stage(const df::Dockerfile& file,
                                         std::size_t before,
                                         std::string_view reference,
                                         bool by_index) {
  // Counting down from before - 1 makes the latest match win; the k-- > 0 form ends cleanly when
  // before is 0.
  for (std::size_t k = before; k-- > 0;) {
    const auto& name = file.stages[k].name;
    // An index matches only in its plain decimal form: "1" names stage 1, "01" does not.
    if ((by_index && reference == std::to_string(k)) ||
        (name &&
         (*name == reference || text::to_lower_ascii(*name) == reference))) {
      return k;
    }
  }
  return std::nullopt;
}

// Collects one stage's inputs; inputs_ may hold duplicates until take sorts and dedups them.
class Inputs {
 public:
  explicit Inputs(std::size_t stage) : stage_(stage) {}

  void add(std::size_t input) { inputs_.push_back(input); }
  // A reference only the build can resolve: any earlier stage may be it.
  void add_every_earlier() {
    for (std::size_t k = 0; k < stage_; ++k) {
      inputs_.push_back(k);
    }
  }
  // A COPY --from or RUN --mount=from value: a stage or an outside image.
  // Mounts are kept apart: buildah mounts images only.
  void add_reference(const df::Dockerfile& file, const std::string& value,
                     bool mount) {
    std::vector<std::size_t> found;
    // A '$' value can only be resolved during the build, so every earlier stage is counted.
    if (value.find('$') != std::string::npos) {
      for (std::size_t k = 0; k < stage_; ++k) {
        found.push_back(k);
      }
    } else if (const auto k = earlier_stage(file, stage_, value, true)) {
      found.push_back(*k);
    }
    for (const std::size_t k : found) {
      add(k);
      (mount ? mounted_ : copied_).push_back(k);
    }
  }
  const std::vector<std::size_t>& mounted() const { return mounted_; }
  const std::vector<std::size_t>& copied() const { return copied_; }
  // Leaves inputs_ moved-from, so it is called once, after mounted() and copied() are read.
  std::vector<std::size_t> take() {
    std::sort(inputs_.begin(), inputs_.end());
    inputs_.erase(std::unique(inputs_.begin(), inputs_.end()), inputs_.end());
    return std::move(inputs_);
  }

 private:
  std::size_t stage_;
  std::vector<std::size_t> inputs_;
  std::vector<std::size_t> mounted_;
  std::vector<std::size_t> copied_;
};

// The earlier stage a FROM builds on, if it names one.
std::optional<std::size_t> base_stage(const df::Dockerfile& file,
                                      std::size_t index,
                                      const StringMap& global_args, char escape,
                                      bool& unknown) {
  const auto& base = file.stages[index].base_image;
  if (const auto* ref = std::get_if<df::ImageRef::Stage>(&base.value)) {
    // The stage form may also name a stage by index.
    return earlier_stage(file, index, ref->name, true);
  }
  if (std::holds_alternative<df::ImageRef::Scratch>(base.value)) {
    return std::nullopt;
  }
  // Only global ARGs can be expanded here; a failure marks the base unknown.
  const auto written = expand_word(base.to_string(), global_args, escape);
  if (!written) {
    unknown = true;  // the stage fails when it is built
    return std::nullopt;
  }
  const df::ImageRef image = df::ImageRef::parse(*written);
  const auto* registry = std::get_if<df::ImageRef::Registry>(&image.value);
  // As in StageBases::resolve, a tag or digest means an image, never a stage.
  if (registry == nullptr || registry->tag || registry->digest) {
    return std::nullopt;
  }
  // Names only: a bare number after expansion is an image name, as in StageBases::resolve.
  return earlier_stage(file, index, registry->image, false);
}

}  // namespace

Result<StageGraph> plan_stages(const df::Dockerfile& file,
                               const std::optional<std::string>& target,
                               const StringMap& global_args, char escape) {
  const std::size_t count = file.stages.size();
  StageGraph graph;
  if (target) {
    const auto match =
        std::find_if(file.stages.begin(), file.stages.end(),
                     [&](const df::Stage& s) { return s.matches(*target); });
    if (match == file.stages.end()) {
      return fail(StageNotFound{*target});
    }
    graph.target = static_cast<std::size_t>(match - file.stages.begin());
  } else if (count > 0) {
    // With no stages the target stays 0 and the empty graph is returned below.
    graph.target = count - 1;
  }
  graph.inputs.resize(count);
  graph.needed.assign(count, false);
  graph.needs_image.assign(count, false);
  graph.copied_from.assign(count, false);
  graph.on_stage.assign(count, false);
  graph.base_stage.assign(count, std::nullopt);
  std::vector<std::optional<std::size_t>> bases(count);
  std::vector<std::vector<std::size_t>> mounted(count);
  std::vector<std::vector<std::size_t>> copied(count);
  std::vector<bool> unknown_base(count, false);

  for (std::size_t i = 0; i < count; ++i) {
    Inputs inputs(i);
    bool unknown = false;
    bases[i] = base_stage(file, i, global_args, escape, unknown);
    if (bases[i]) {
      inputs.add(*bases[i]);
    }
    if (unknown) {
      inputs.add_every_earlier();
      unknown_base[i] = true;
    }
    // on_stage also covers an unknown base, but base_stage is set only when the stage is known.
    graph.on_stage[i] = bases[i].has_value() || unknown;
    if (!unknown) {
      graph.base_stage[i] = bases[i];
    }
    for (const auto& instruction : file.stages[i].instructions) {
      if (const auto* copy =
              std::get_if<df::CopyInstruction>(&instruction.value)) {
        if (copy->from) {
          inputs.add_reference(file, *copy->from, false);
        }
      } else if (const auto* run =
                     std::get_if<df::RunInstruction>(&instruction.value)) {
        for (const auto& mount : run->mounts) {
          const auto* bind = std::get_if<df::RunMount::Bind>(&mount.value);
          if (bind != nullptr && bind->from) {
            inputs.add_reference(file, *bind->from, true);
          }
          // A cache seeded from a stage reads its files, as a copy does.
          const auto* cache = std::get_if<df::RunMount::Cache>(&mount.value);
          if (cache != nullptr && cache->from) {
            // A cache seeded from a stage counts as a copy, so that stage needs no image.
            inputs.add_reference(file, *cache->from, false);
          }
        }
      }
    }
    mounted[i] = inputs.mounted();
    copied[i] = inputs.copied();
    graph.inputs[i] = inputs.take();
  }

  if (count == 0) {
    return graph;
  }
  // Inputs always come earlier, so one pass from the target down suffices.
  graph.needed[graph.target] = true;
  // Later stages than the target are never needed. Example: target 3 reads 1, and 1 reads 0; i = 3
  // marks 1, i = 2 is skipped, i = 1 marks 0, and i = 0 is then handled.
  for (std::size_t i = graph.target + 1; i-- > 0;) {
    if (!graph.needed[i]) {
      continue;
    }
    for (const std::size_t input : graph.inputs[i]) {
      graph.needed[input] = true;
    }
    if (bases[i]) {
      graph.needs_image[*bases[i]] = true;
    }
    for (const std::size_t input : mounted[i]) {
      graph.needs_image[input] = true;
    }
    for (const std::size_t input : copied[i]) {
      graph.copied_from[input] = true;
    }
    // With an unknown base any earlier stage may be it, so each must be available as an image.
    for (std::size_t k = 0; unknown_base[i] && k < i; ++k) {
      graph.needs_image[k] = true;
    }
  }
  return graph;
}

}  // namespace orvane_builder::image_build
