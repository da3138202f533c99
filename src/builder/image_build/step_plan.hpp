#pragma once

// Turns one instruction of a stage into the buildah commands that carry it
// out, with Dockerfile semantics the plain translation lacks: variables
// expanded where a Dockerfile expands them, context sources made absolute and
// checked, COPY --from resolved to earlier stages, WORKDIR resolved and
// created, SHELL applied to RUN, build arguments handed to RUN as environment.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "builder/buildah/command.hpp"
#include "builder/dockerfile/instruction.hpp"
#include "builder/error.hpp"
#include "builder/image_build/arg_scope.hpp"
#include "builder/image_build/context_copy.hpp"
#include "builder/image_build/copy_owners.hpp"
#include "builder/image_build/empty_dir.hpp"
#include "builder/image_build/heredoc_files.hpp"
#include "builder/image_build/image_config.hpp"
#include "builder/image_build/seeded_mounts.hpp"
#include "builder/image_build/settings.hpp"
#include "builder/layer_cache/layer_cache.hpp"
#include "builder/layer_cache/step_reads.hpp"
#include "builder/string_map.hpp"

namespace orvane_builder::image_build {

// What the steps of one build share. Owned by the build.
struct BuildScope {
  std::filesystem::path context;  // absolute, free of symbolic links
  std::optional<std::filesystem::path> ignore_file;
  StringMap build_args;
  ArgScope global_args;
  StringMap stage_images;  // stage name and index → committed image id
  char escape = '\\';
  EmptyDir* empty_dir = nullptr;
  // The network of RUN steps that name none; nullopt: buildah's own.
  std::optional<std::string> network;
  // --build-context, by name; earlier stages of that name come first.
  std::map<std::string, NamedContext> named_contexts;
};

// The state of the stage being built.
struct StageState {
  std::string container;
  ImageConfig config;
  ArgScope args;
  bool cmd_set = false;  // a CMD of this stage has run
  // The volumes this stage declared. They stay out of the working
  // container's configuration until each commit: buildah run would mount
  // them, and cannot where a path runs through a symbolic link. A RUN's
  // writes under them are undone instead (volume_snapshot.hpp).
  std::vector<std::string> volumes{};
  // Those the last step declared anew when it was a VOLUME: bud makes
  // their directories only then, or for a RUN after it.
  std::vector<std::string> new_volumes{};

  // Declared build arguments overlaid with the environment (ENV wins).
  StringMap variables() const;
  // What the layer cache's keys take from it.
  layer_cache::KeyState key_state() const;
  // The configuration its image has: the base's volumes and its own.
  ImageConfig image_config() const;
};

using layer_cache::StepReads;

struct PlannedStep {
  std::vector<buildah::BuildahCommand> commands;  // run in order
  StageState after;                               // once they succeeded
  // Where RUN --mount puts mount points, which the build tidies away again.
  std::vector<std::string> mount_targets;
  StepReads reads;
  // Commands that a commit carries out rather than the step (VOLUME's
  // `buildah config --volume`); the step's cache key still holds them.
  std::vector<buildah::BuildahCommand> deferred{};
  // Secrets and SSH agents the step mounts: supplied when it runs, never
  // part of the commands above (step_mounts.hpp).
  std::vector<dockerfile::RunMount::Secret> secrets{};
  std::vector<dockerfile::RunMount::Ssh> agents{};
  // The here-document files a COPY/ADD copies, written when it runs; its
  // commands name their directory as `heredoc_placeholder`.
  std::vector<HeredocFile> heredocs{};
  std::string heredoc_placeholder{};
  // COPY --from without --chown: the stage's container or the image whose
  // owners the copied files keep (copy_owners.hpp).
  struct KeptOwners {
    std::string source;
    CopiedFrom copy;
  };
  std::optional<KeptOwners> kept_owners{};
  // Cache mounts that start as a stage's files: copied when the step runs;
  // its run command names them by kSeededPlaceholder.
  std::vector<SeededMount> seeded{};
  // COPY and ADD: what the history entry calls the content. The step's
  // first copy or add command prints the content's digest (the others are
  // quiet).
  struct Content {
    std::size_t sources = 0;
    bool directory = false;  // one source, a directory
    bool remote = false;     // one source, a URL: bud names no kind for it
  };
  std::optional<Content> content{};
  // A copy from the context (or of the empty directory that makes
  // WORKDIR's directory) that the build may carry out itself in the
  // mounted root in place of `commands[replaces]` (context_copy.hpp).
  struct LocalCopy {
    ContextCopy copy;
    std::size_t replaces = 0;
    // COPY --from a stage: its image, whose files its working container
    // holds (the copy's root is filled in when the step runs).
    std::optional<std::string> stage{};
  };
  std::optional<LocalCopy> local_copy{};
};

Result<PlannedStep> plan_step(const dockerfile::Instruction& instruction,
                              const StageState& stage, BuildScope& scope);

}  // namespace orvane_builder::image_build
