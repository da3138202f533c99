/*
 * Implements the prune command. It creates one buildah executor, removes what dead builds left
 * behind, then prunes the layer cache and prints a line for each removed or kept entry and a
 * closing total. The dead-build sweep has to run before the cache prune. Failing to create the
 * executor or to prune returns a failure with context added.
 */
#include "builder/buildah/executor.hpp"
#include "builder/image_build/build_record.hpp"
#include "builder/layer_cache/prune.hpp"
#include "builder/text.hpp"
#include "cli/commands.hpp"

namespace orvane_build {

CommandResult run_prune(const PruneArgs& args, Io io) {
  namespace lc = orvane_builder::layer_cache;
  auto executor = orvane_builder::buildah::BuildahExecutor::create();
  if (!executor) {
    return fail(Failure::from(executor.error())
                    .context("Failed to initialize buildah"));
  }
  // Leftovers of builds killed outright go first: their containers may
  // hold cache entries that would otherwise count as in use.
  const auto dead = orvane_builder::image_build::remove_dead_builds(
      *executor, executor->lock_directory(), executor->storage_root());
  for (const auto& build : dead) {
    io.out << "Removed what build " << build.build_id << " (pid " << build.pid
           << ", gone) left behind: " << build.containers.size()
           << " containers, " << build.images.size() << " images\n";
  }
  lc::PruneOptions options;
  // With `all` set, options.keep is left as PruneOptions constructs it instead of taking the
  // requested keep duration.
  if (!args.all) {
    options.keep = args.keep_duration;
  }
  const auto report = lc::prune_cache(*executor, options);
  if (!report) {
    return fail(Failure::from(report.error())
                    .context("Failed to prune the layer cache"));
  }
  for (const auto& entry : report->removed) {
    io.out << "Removed " << orvane_builder::text::printable(entry.name);
    // An entry with no known size is printed without a size instead of as zero bytes.
    if (entry.bytes > 0) {
      io.out << " (" << lc::format_bytes(entry.bytes) << ")";
    }
    io.out << "\n";
  }
  for (const auto& name : report->in_use) {
    io.out << "Kept " << orvane_builder::text::printable(name)
           << ": a container uses it\n";
  }
  // The count covers removed entries only; entries kept because a container uses them are not
  // included.
  io.out << "Removed " << report->removed.size() << " cache entries, freed "
         << lc::format_bytes(report->bytes_freed) << "\n"
         << std::flush;
  return {};
}

}  // namespace orvane_build
