/*
 * Runs the pipeline subcommand. run_pipeline sets up buildah cancellation and an interrupt
 * watcher, then hands off to run_pipeline_with. That function finds and parses the manifest and
 * applies --set variables, the scheduler and registry overrides and the --only filter. It then
 * settles --no-deps dependencies and runs the images either as slurm jobs or as local builds. A
 * local run shows progress either on a full-screen display or as prefixed plain lines from
 * ImagePrinters. The final report goes to io.out; build failures and images not pushed are
 * returned as Failure values.
 */
#include "cli/pipeline_command.hpp"

#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "builder/buildah/cancellation.hpp"
#include "builder/debug_format.hpp"
#include "builder/error.hpp"
#include "builder/file_io.hpp"
#include "builder/log.hpp"
#include "builder/pipeline/executor.hpp"
#include "builder/pipeline/manifest.hpp"
#include "builder/progress/display.hpp"
#include "builder/text.hpp"
#include "cli/commands.hpp"
#include "cli/interrupts.hpp"
#include "tui/color_support.hpp"

namespace orvane_build {
namespace {

namespace fs = std::filesystem;
namespace log = orvane_builder::log;
namespace pl = orvane_builder::pipeline;
namespace progress = orvane_builder::progress;
using orvane_builder::OsError;

// Tried in this order when no -f is given; the first entry that exists is used.
constexpr const char* kCandidates[] = {"KPipeline.yaml", "KPipeline.yml",
                                       "orvane-pipeline.yaml",
                                       "orvane-pipeline.yml"};

// Any kind of entry counts, even a directory or a dangling link.
bool entry_exists(const fs::path& path) {
  // symlink_status does not follow links, so a dangling link counts as present; the error_code
  // overload avoids throwing, and an entry whose status cannot be read counts as absent.
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

std::expected<fs::path, Failure> manifest_path(const PipelineArgs& args) {
  if (args.file) {
    // A path given with -f is used even if it does not exist; reading it reports the error.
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
    // The split is at the first "=", so "A=b=c" sets A to "b=c".
    const auto eq = entry.find('=');
    if (eq == std::string::npos) {
      return fail(
          Failure("Invalid --set format '" + entry + "', expected KEY=VALUE"));
    }
    pipeline.vars.set(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return {};
}

// A variable that no tag (and no other variable) uses is most likely a
// misspelt name; building with it silently would give the wrong tags.
CommandResult check_sets_used(const std::vector<std::string>& sets,
                              const pl::KPipeline& pipeline) {
  for (const auto& entry : sets) {
    // Entries have already passed apply_sets, so each contains "=".
    const std::string name = entry.substr(0, entry.find('='));
    // "--set VERSION=1.2" is looked for as "${VERSION}".
    const std::string placeholder = "${" + name + "}";
    bool used = false;
    // Every tag of every image and every variable's value are scanned; one hit anywhere is enough.
    for (const auto& [image_name, image] : pipeline.images) {
      for (const auto& tag : image.tags) {
        used = used || tag.find(placeholder) != std::string::npos;
      }
    }
    for (const auto& [var, value] : pipeline.vars) {
      used = used || value.find(placeholder) != std::string::npos;
    }
    if (!used) {
      // Exit status 2 marks this as a usage error rather than a build failure.
      return fail(Failure("Unused --set variable '" + name +
                          "': no tag in the pipeline uses " + placeholder)
                      .with_exit_status(2));
    }
  }
  return {};
}

// Splits on commas and trims each piece: "a, b,,c" gives {"a", "b", "", "c"}; an empty piece is
// dropped by apply_only unless an image has that name.
std::set<std::string, std::less<>> only_names(const std::string& only) {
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
  return names;
}

// The named images and, unless `no_deps`, every image they depend on,
// directly or not.
CommandResult apply_only(const std::string& only, bool no_deps,
                         pl::KPipeline& pipeline) {
  auto names = only_names(only);
  // Unknown names are dropped without a message; the filter fails only when none of the names
  // match.
  std::erase_if(names, [&](const std::string& name) {
    return pipeline.find(name) == nullptr;
  });
  if (names.empty()) {
    return fail(Failure("No images match --only filter: " + only));
  }
  if (!no_deps) {
    // A worklist walk over depends_on; a name is queued only when insert adds it, so shared
    // dependencies and cycles are visited once.
    std::vector<std::string> pending(names.begin(), names.end());
    while (!pending.empty()) {
      const std::string name = std::move(pending.back());
      pending.pop_back();
      const pl::PipelineImage* image = pipeline.find(name);
      if (image == nullptr) {
        continue;  // an unknown dependency: the waves report it
      }
      for (const auto& dependency : image->depends_on) {
        if (names.insert(dependency).second) {
          pending.push_back(dependency);
        }
      }
    }
  }
  // What remains is the requested images plus, without --no-deps, all of their transitive
  // dependencies.
  std::erase_if(pipeline.images, [&](const auto& image) {
    return !names.contains(image.first);
  });
  return {};
}

// With --no-deps, a dependency left out is used as its existing image,
// found under one of its tags; the dependency is then dropped so that the
// waves do not wait for it.
CommandResult use_existing_dependencies(
    const pl::KPipeline& whole, pl::KPipeline& selected,
    orvane_builder::buildah::CommandRunner& buildah) {
  // Caches the tag found for each dependency, so a dependency shared by several images is
  // inspected only once.
  std::map<std::string, std::string> found;  // dependency → image used
  for (auto& [name, image] : selected.images) {
    std::vector<std::string> kept;
    for (const auto& dependency : image.depends_on) {
      if (selected.find(dependency) != nullptr) {
        kept.push_back(dependency);
        continue;
      }
      const pl::PipelineImage* left_out = whole.find(dependency);
      if (left_out == nullptr) {
        kept.push_back(dependency);  // unknown: the waves report it
        continue;
      }
      // Found for an earlier image: the dependency is dropped here as well, without inspecting
      // again.
      if (found.contains(dependency)) {
        continue;
      }
      std::vector<std::string> tags;
      for (const auto& tag : left_out->tags) {
        // Tags are expanded with the whole pipeline's variables, which already hold the --set
        // values.
        tags.push_back(pl::substitute_vars(tag, whole.vars));
      }
      for (const auto& tag : tags) {
        // The tags are tried in manifest order with buildah inspect, and the first tag that names
        // an existing image wins.
        auto inspected = buildah.execute(orvane_builder::buildah::BuildahCommand(
                                             "inspect")
                                             .arg("--type")
                                             .arg("image")
                                             .arg(tag));
        // A failure to run buildah at all ends the command; an unsuccessful inspect just moves on
        // to the next tag.
        if (!inspected) {
          return fail(Failure::from(inspected.error()));
        }
        if (inspected->success()) {
          found[dependency] = tag;
          break;
        }
      }
      if (!found.contains(dependency)) {
        return fail(Failure(
            "Image '" + name + "' needs '" + dependency +
            "', which --no-deps leaves out, and no image of it exists" +
            (tags.empty() ? std::string(" (it has no tags)")
                          : " under " + orvane_builder::debug_list(tags))));
      }
      log::info(log::kCli, "Using the existing image " + found[dependency] +
                               " for " + dependency + " (--no-deps)");
    }
    // Only dependencies still to be built, or unknown ones, stay, so the waves never wait on an
    // image that is not built.
    image.depends_on = std::move(kept);
  }
  return {};
}

std::expected<fs::path, Failure> base_directory(const fs::path& manifest) {
  // A bare file name such as "KPipeline.yaml" has an empty parent, which means the current
  // directory; canonical makes it absolute and fails if it does not exist.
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

// With the slurm scheduler and --no-deps, a left-out dependency's image is
// pulled from the registry by the jobs that need it.
std::map<std::string, std::vector<std::vector<std::string>>>
registry_dependencies(const pl::KPipeline& whole, pl::KPipeline& selected) {
  // Maps each selected image to one list of expanded tags per left-out dependency, for its jobs to
  // pull.
  std::map<std::string, std::vector<std::vector<std::string>>> extra;
  std::set<std::string> announced;
  for (auto& [name, image] : selected.images) {
    std::vector<std::string> kept;
    for (const auto& dependency : image.depends_on) {
      const pl::PipelineImage* left_out = whole.find(dependency);
      // A dependency that is selected, unknown or tagless stays in depends_on for the run to
      // handle.
      if (selected.find(dependency) != nullptr || left_out == nullptr ||
          left_out->tags.empty()) {
        kept.push_back(dependency);  // the run reports what is wrong
        continue;
      }
      std::vector<std::string> tags;
      for (const auto& tag : left_out->tags) {
        tags.push_back(pl::substitute_vars(tag, whole.vars));
      }
      // Logged once per dependency even when several images need it; the reference is built from
      // the first tag. The registry is set here because run_pipeline_with checks it before
      // calling.
      if (announced.insert(dependency).second) {
        log::info(log::kCli, "Using the existing image " +
                                 pl::registry_reference(*selected.registry,
                                                        tags.front()) +
                                 " for " + dependency + " (--no-deps)");
      }
      extra[name].push_back(std::move(tags));
    }
    image.depends_on = std::move(kept);
  }
  return extra;
}

// The registry cache options as every job's build takes them.
std::vector<std::string> cache_options(const PipelineArgs& args) {
  std::vector<std::string> options;
  for (const auto& repository : args.cache_from) {
    // cache_from {"r1", "r2"} with cache_to "r3" gives --cache-from r1 --cache-from r2 --cache-to
    // r3.
    options.insert(options.end(), {"--cache-from", repository});
  }
  if (args.cache_to) {
    options.insert(options.end(), {"--cache-to", *args.cache_to});
  }
  return options;
}

// One plain printer per image's build, all on one stream: each line begins
// with "[image] ", so that builds running at once can be told apart.
class ImagePrinters {
 public:
  ImagePrinters(std::ostream& out, bool color) : out_(out), color_(color) {}
  ImagePrinters(const ImagePrinters&) = delete;
  ImagePrinters& operator=(const ImagePrinters&) = delete;
  // Every printer ends once its build has dropped its sender.
  ~ImagePrinters() { join(); }

  // Called on the build's own thread.
  std::optional<orvane_builder::image_build::EventSender> sender_for(
      std::string_view image) {
    // Each build gets a fresh channel: its receiver goes to a printer thread and the sender is
    // returned to the build.
    auto [tx, rx] = orvane_builder::image_build::channel<
        orvane_builder::image_build::BuildEvent>();
    adopt(image, std::move(rx));
    return std::move(tx);
  }

  // Prints the rest of a build whose first events went elsewhere.
  void adopt(std::string_view image,
             orvane_builder::image_build::EventReceiver rx) {
    // Every printer shares one stream lock, so lines from builds running at once are written
    // whole, never interleaved.
    orvane_builder::progress::PlainOutput printer{true, color_};
    printer.image = orvane_builder::text::printable(image);
    printer.stream_lock = stream_lock_;
    // adopt is called from build threads and from the display thread, so the list of printer
    // threads is guarded.
    const std::lock_guard lock(mutex_);
    printers_.push_back(orvane_builder::progress::start_plain_printer(
        std::move(rx), std::move(printer), out_));
  }

  void join() {
    const std::lock_guard lock(mutex_);
    // Clearing the jthreads joins each one, so this blocks until every printer has ended.
    printers_.clear();
  }

 private:
  std::ostream& out_;
  bool color_;
  std::shared_ptr<std::mutex> stream_lock_ = std::make_shared<std::mutex>();
  std::mutex mutex_;
  std::vector<std::jthread> printers_;
};

// A row per image, in wave order; none when the waves cannot be made (the
// run reports why).
progress::PipelineState pipeline_rows(const pl::KPipeline& pipeline,
                                      bool fail_fast) {
  progress::PipelineState state;
  state.fail_fast = fail_fast;
  // If the waves cannot be computed, no rows are added and the display starts empty.
  const auto waves = pl::compute_waves(pipeline);
  if (!waves) {
    return state;
  }
  for (std::size_t i = 0; i < waves->size(); ++i) {
    for (const auto& name : (*waves)[i]) {
      const pl::PipelineImage* image = pipeline.find(name);
      // Each image's row records its wave index and its direct dependencies.
      progress::add_row(state, name, i,
                        image != nullptr ? image->depends_on
                                         : std::vector<std::string>{});
    }
  }
  return state;
}

// Runs the pipeline on a thread of its own while the display runs on this
// one, until the run ends, the user leaves the display (its builds go on
// through `printers`) or an interrupt closes it.
orvane_builder::Result<pl::PipelineResult> run_with_display(
    pl::PipelineExecutor runner, progress::PipelineState rows,
    const std::shared_ptr<progress::ImageChannels>& channels,
    ImagePrinters& printers) {
  std::optional<orvane_builder::Result<pl::PipelineResult>> result;
  std::string crash;
  // Exceptions are caught on the worker, since one escaping a thread would end the process;
  // finish() runs on every path, so the display can end.
  std::jthread worker([&runner, &result, &crash, &channels] {
    try {
      result.emplace(std::move(runner).run());
    } catch (const std::exception& e) {
      crash = e.what();
    } catch (...) {
      crash = "unknown exception";
    }
    channels->finish();
  });
  // The display runs on the calling thread and returns when it closes.
  auto shown = progress::run_pipeline_display(std::move(rows), channels);
  if (shown.error) {
    log::warn(log::kCli, "TUI error: " + shown.error->display());
  }
  // Builds still running when the display closes carry on with plain printers, through the
  // receivers the display hands back.
  for (auto& running : shown.rest) {
    printers.adopt(running.image, std::move(running.receiver));
  }
  // The worker must be joined before result and crash are read.
  worker.join();
  // An empty result can only mean the worker threw.
  if (!result) {
    return orvane_builder::fail(orvane_builder::PipelineError{
        "internal error in the pipeline run: " + crash});
  }
  return std::move(*result);
}

}  // namespace

std::string format_seconds(std::uint64_t ms) {
  // Rounds to the nearest tenth of a second: 1234 ms gives 12 tenths, "1.2"; 1250 ms gives "1.3";
  // 999 ms gives "1.0".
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
  // Created before run_pipeline_with starts any thread, so every later thread inherits the blocked
  // mask. The handler runs on the watcher thread: it cancels buildah's steps with the signal and
  // asks the display to close.
  InterruptWatcher interrupts([c = *cancellation](int signal) {
    c->cancel(signal);
    progress::request_display_stop();
  });
  auto result = run_pipeline_with(
      args, io,
      [&]() -> orvane_builder::Result<buildah::BuildahExecutor> {
        // Every executor made for the run shares the one cancellation, so one interrupt reaches
        // every build.
        auto executor = buildah::BuildahExecutor::create();
        if (executor) {
          executor->set_cancellation(*cancellation);
        }
        return executor;
      },
      *cancellation);
  return with_signal_status(std::move(result), interrupts.stop());
}

CommandResult run_pipeline_with(
    const PipelineArgs& args, Io io, const ExecutorFactory& make_executor,
    std::shared_ptr<orvane_builder::buildah::Cancellation> cancellation,
    std::shared_ptr<pl::SlurmClient> slurm) {
  // The order matters: variables are set before the checks that read them, overrides come before
  // the combinations are validated, and filtering comes before buildah is set up.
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
  if (auto used = check_sets_used(args.set, *pipeline); !used) {
    return used;
  }
  // A copy taken before the scheduler, registry and --only changes, so --no-deps can still find
  // left-out images, their tags and the variables they use.
  const pl::KPipeline whole = *pipeline;
  if (args.scheduler) {
    // Any --scheduler value other than "slurm" selects local.
    pipeline->scheduler.type = *args.scheduler == "slurm"
                                   ? pl::SchedulerType::slurm
                                   : pl::SchedulerType::local;
  }
  const bool on_slurm = pipeline->scheduler.type == pl::SchedulerType::slurm;
  if (args.registry) {
    pipeline->registry = *args.registry;
  }
  // Checked after --registry has been applied, so either the flag or the manifest's registry:
  // satisfies it.
  if (on_slurm && (!pipeline->registry || pipeline->registry->empty())) {
    return fail(Failure("The slurm scheduler needs a registry through which "
                        "jobs hand images on: give --registry or registry: "
                        "in the manifest")
                    .with_exit_status(2));
  }
  if (on_slurm && args.push) {
    return fail(Failure("--push does not apply to the slurm scheduler: every "
                        "job pushes its image to the registry")
                    .with_exit_status(2));
  }
  // Only the --registry flag is rejected for the local scheduler; a registry: in the manifest is
  // left alone.
  if (!on_slurm && args.registry) {
    return fail(Failure("--registry applies to the slurm scheduler only")
                    .with_exit_status(2));
  }
  if (args.only) {
    if (auto only = apply_only(*args.only, args.no_deps, *pipeline); !only) {
      return only;
    }
  }
  auto executor = make_executor();
  if (!executor) {
    return fail(Failure::from(executor.error())
                    .context("Failed to initialize buildah"));
  }
  std::map<std::string, std::vector<std::vector<std::string>>> extra_bases;
  // Without --only every dependency is selected, so neither path changes anything. On slurm the
  // jobs pull left-out images from the registry; locally those images must already exist and are
  // inspected through the executor.
  if (args.no_deps && on_slurm) {
    extra_bases = registry_dependencies(whole, *pipeline);
  } else if (args.no_deps) {
    if (auto used = use_existing_dependencies(whole, *pipeline, *executor);
        !used) {
      return used;
    }
  }
  // The manifest's canonical directory is passed to the runner as the pipeline's base directory.
  const auto base_dir = base_directory(*path);
  if (!base_dir) {
    return fail(base_dir.error());
  }
  // Counts the images left after --only.
  const std::size_t images = pipeline->images.size();
  log::info(log::kCli, "Building " + std::to_string(images) +
                           (images == 1 ? " image" : " images") + " from " +
                           path->string());

  orvane_builder::Result<pl::PipelineResult> result;
  if (on_slurm) {
    std::error_code ec;
    // /proc/self/exe gives the path of the running binary, which the slurm jobs are told to run.
    const auto self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
      return fail(Failure::from_os("Failed to find the orvane-build binary",
                                   OsError::from_errno(ec.value())));
    }
    // Serialises job_line calls; the lambda captures io and this mutex by reference, which holds
    // because the runner finishes inside this block.
    std::mutex printing;
    pl::SlurmOptions options{
        .orvane_build = self,
        .buildah = executor->buildah_path(),
        .registry = *pipeline->registry,
        .fail_fast = args.fail_fast,
        .extra_bases = std::move(extra_bases),
        .build_options = cache_options(args),
        .cancellation = cancellation,
        .job_line = [&](std::string_view image, std::string_view line) {
          const std::lock_guard lock(printing);
          // Progress, like the local builds' lines: standard error.
          io.err << "[" << orvane_builder::text::printable(image) << "] "
                 << line << "\n";
          io.err.flush();
        }};
    // An injected slurm client takes precedence over the system one.
    pl::SlurmPipeline runner(std::move(*pipeline), *base_dir,
                             slurm ? slurm : pl::system_slurm_client(),
                             std::move(options));
    result = std::move(runner).run();
  } else {
    // Plain progress goes to standard error, colored only when that terminal supports it; the
    // destructor also joins the printers.
    ImagePrinters printers(io.err, orvane_tui::supports_color(STDERR_FILENO));
    // The full-screen display, when chosen, takes each build's events
    // until the user leaves it; the printers take the rest.
    std::shared_ptr<progress::ImageChannels> channels;
    std::optional<progress::PipelineState> rows;
    // "tty" forces the full-screen display, "auto" uses it only when standard error is a terminal,
    // and any other value gives plain lines.
    if (args.progress == "tty" ||
        (args.progress == "auto" && ::isatty(STDERR_FILENO) == 1)) {
      channels = std::make_shared<progress::ImageChannels>();
      rows = pipeline_rows(*pipeline, args.fail_fast);
    }
    pl::PipelineExecutor runner(
        std::move(*pipeline), *base_dir, *executor,
        {.fail_fast = args.fail_fast,
         .push = args.push,
         .events = [&printers, channels](std::string_view image) {
           if (channels) {
             if (auto tx = channels->open(image)) {
               return tx;
             }
           }
           return printers.sender_for(image);
         }});
    runner.set_registry_cache(args.cache_from, args.cache_to);
    if (channels) {
      result = run_with_display(std::move(runner), std::move(*rows), channels,
                                printers);
    } else {
      result = std::move(runner).run();
    }
    // Every build has returned: the printers drain what is left and end.
    printers.join();
  }
  // A run-level error ends the command here; per-image failures arrive in the result instead.
  if (!result) {
    return fail(Failure::from(result.error()));
  }

  io.out << "\nPipeline complete in " << format_seconds(result->total_time_ms)
         << "s\n  Succeeded: " << result->succeeded.size() << "\n";
  // Failed builds fail the command with the default status 1, after their names, errors and any
  // skipped images are printed.
  if (!result->failed.empty()) {
    io.out << "  Failed: " << result->failed.size() << "\n";
    for (const auto& [name, error] : result->failed) {
      // Image names come from the manifest, errors quote buildah's output.
      io.out << "    " << orvane_builder::text::printable(name) << ": "
             << orvane_builder::text::printable(error) << "\n";
    }
    // Skipped images are listed only together with failures, within this branch.
    if (!result->skipped.empty()) {
      io.out << "  Skipped: " << result->skipped.size() << "\n";
      for (const auto& [name, reason] : result->skipped) {
        io.out << "    " << orvane_builder::text::printable(name)
               << ": skipped: " << orvane_builder::text::printable(reason)
               << "\n";
      }
    }
    // Flushed so the report is complete before the dispatcher prints the failure.
    io.out.flush();
    const std::size_t failed = result->failed.size();
    return fail(Failure("Pipeline failed with " + std::to_string(failed) +
                        (failed == 1 ? " error" : " errors")));
  }
  // A push asked for and not done is a failure, not a warning: the images
  // are not where the run was meant to put them.
  if (!result->not_pushed.empty()) {
    // Collects the names as "a, b" for the one-line failure message.
    std::string names;
    io.out << "  Not pushed: " << result->not_pushed.size() << "\n";
    for (const auto& [name, tags] : result->not_pushed) {
      io.out << "    " << orvane_builder::text::printable(name) << ":";
      for (const auto& tag : tags) {
        io.out << " " << orvane_builder::text::printable(tag);
      }
      io.out << "\n";
      names += (names.empty() ? "" : ", ") + name;
    }
    io.out.flush();
    return fail(Failure("Pipeline failed: images not pushed: " +
                        orvane_builder::text::printable(names)));
  }
  // Success: the summary is flushed and an empty result returned.
  io.out.flush();
  return {};
}

}  // namespace orvane_build
