#include "cli/pipeline_command.hpp"

#include <filesystem>
#include <set>
#include <system_error>

#include "builder/buildah/cancellation.hpp"
#include "builder/file_io.hpp"
#include "builder/log.hpp"
#include "builder/pipeline/executor.hpp"
#include "builder/pipeline/manifest.hpp"
#include "builder/text.hpp"
#include "cli/commands.hpp"
#include "cli/interrupts.hpp"

namespace orvane_build {
namespace {

namespace fs = std::filesystem;
namespace log = orvane_builder::log;
namespace pl = orvane_builder::pipeline;
using orvane_builder::OsError;

constexpr const char* kCandidates[] = {"KPipeline.yaml", "KPipeline.yml",
                                       "orvane-pipeline.yaml",
                                       "orvane-pipeline.yml"};

// Any kind of entry counts, even a directory or a dangling link.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

std::expected<fs::path, Failure> manifest_path(const PipelineArgs& args) {
  if (args.file) {
    return fs::path(*args.file);
  }
  for (const char* candidate : kCandidates) {
    if (entry_exists(candidate)) {
      return fs::path(candidate);
    }
  }
  return std::unexpected(
      Failure("No pipeline file found. Create a KPipeline.yaml (or "
              "orvane-pipeline.yaml), or specify a path with -f."));
}

CommandResult apply_sets(const std::vector<std::string>& sets,
                         pl::KPipeline& pipeline) {
  for (const auto& entry : sets) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos) {
      return fail(
          Failure("Invalid --set format '" + entry + "', expected KEY=VALUE"));
    }
    pipeline.vars.set(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return {};
}

CommandResult apply_only(const std::string& only, pl::KPipeline& pipeline) {
  std::set<std::string, std::less<>> names;
  std::size_t start = 0;
  while (true) {
    const auto comma = only.find(',', start);
    const std::string_view piece = std::string_view(only).substr(
        start, comma == std::string::npos ? std::string::npos : comma - start);
    names.emplace(orvane_builder::text::trim_unicode(piece));
    if (comma == std::string::npos) {
      break;
    }
    start = comma + 1;
  }
  std::erase_if(pipeline.images, [&](const auto& image) {
    return !names.contains(image.first);
  });
  if (pipeline.images.empty()) {
    return fail(Failure("No images match --only filter: " + only));
  }
  return {};
}

std::expected<fs::path, Failure> base_directory(const fs::path& manifest) {
  fs::path parent = manifest.parent_path();
  if (parent.empty()) {
    parent = ".";
  }
  std::error_code ec;
  auto resolved = fs::canonical(parent, ec);
  if (ec) {
    return std::unexpected(
        Failure::from_os("Failed to resolve pipeline directory",
                         OsError::from_errno(ec.value())));
  }
  return resolved;
}

}  // namespace

std::string format_seconds(std::uint64_t ms) {
  const std::uint64_t tenths = (ms + 50) / 100;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

CommandResult run_pipeline(const PipelineArgs& args, Io io) {
  namespace buildah = orvane_builder::buildah;
  // Interrupts stop the running step of every build; the builds clean up
  // and the run ends with the interruption.
  auto cancellation = buildah::Cancellation::create();
  if (!cancellation) {
    return fail(Failure::from(cancellation.error())
                    .context("Failed to initialize buildah"));
  }
  InterruptWatcher interrupts(
      [c = *cancellation](int signal) { c->cancel(signal); });
  auto result = run_pipeline_with(
      args, io, [&]() -> orvane_builder::Result<buildah::BuildahExecutor> {
        auto executor = buildah::BuildahExecutor::create();
        if (executor) {
          executor->set_cancellation(*cancellation);
        }
        return executor;
      });
  return with_signal_status(std::move(result), interrupts.stop());
}

CommandResult run_pipeline_with(const PipelineArgs& args, Io io,
                                const ExecutorFactory& make_executor) {
  const auto path = manifest_path(args);
  if (!path) {
    return fail(path.error());
  }
  const auto text = orvane_builder::read_text_file(*path);
  if (!text) {
    return fail(Failure::from_os(
        "Failed to read pipeline file: " + path->string(), text.error()));
  }
  auto pipeline = pl::parse_pipeline(*text);
  if (!pipeline) {
    return fail(
        Failure::from(pipeline.error()).context("Failed to parse pipeline"));
  }
  if (auto set = apply_sets(args.set, *pipeline); !set) {
    return set;
  }
  if (args.only) {
    if (auto only = apply_only(*args.only, *pipeline); !only) {
      return only;
    }
  }
  auto executor = make_executor();
  if (!executor) {
    return fail(Failure::from(executor.error())
                    .context("Failed to initialize buildah"));
  }
  const auto base_dir = base_directory(*path);
  if (!base_dir) {
    return fail(base_dir.error());
  }
  log::info(log::kCli, "Building " + std::to_string(pipeline->images.size()) +
                           " images from " + path->string());

  pl::PipelineExecutor runner(std::move(*pipeline), *base_dir, *executor,
                              {.fail_fast = args.fail_fast, .push = args.push});
  const auto result = std::move(runner).run();
  if (!result) {
    return fail(Failure::from(result.error()));
  }

  io.out << "\nPipeline complete in " << format_seconds(result->total_time_ms)
         << "s\n  Succeeded: " << result->succeeded.size() << "\n";
  if (!result->failed.empty()) {
    io.out << "  Failed: " << result->failed.size() << "\n";
    for (const auto& [name, error] : result->failed) {
      // Image names come from the manifest, errors quote buildah's output.
      io.out << "    " << orvane_builder::text::printable(name) << ": "
             << orvane_builder::text::printable(error) << "\n";
    }
    io.out.flush();
    return fail(Failure("Pipeline failed with " +
                        std::to_string(result->failed.size()) + " errors"));
  }
  io.out.flush();
  return {};
}

}  // namespace orvane_build
