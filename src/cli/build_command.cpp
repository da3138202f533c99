#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <thread>

#include "builder/buildah/cancellation.hpp"
#include "builder/buildah/executor.hpp"
#include "builder/buildah/install.hpp"
#include "builder/file_io.hpp"
#include "builder/image_build/image_builder.hpp"
#include "builder/log.hpp"
#include "builder/text.hpp"
#include "builder/progress/display.hpp"
#include "builder/progress/tui_app.hpp"
#include "builder/templates/runtime.hpp"
#include "cli/build_summary.hpp"
#include "cli/commands.hpp"
#include "cli/interrupts.hpp"
#include "tui/color_support.hpp"

namespace orvane_build {
namespace {

namespace image_build = orvane_builder::image_build;
namespace buildah = orvane_builder::buildah;
namespace log = orvane_builder::log;
namespace progress = orvane_builder::progress;
using orvane_builder::BuildError;
using orvane_builder::Result;

Failure build_failure(const BuildError& error) {
  return Failure::from(error).context("Build failed");
}

// An executor for the buildah found at `path`, its commands hooked to
// `cancellation`. Discovery has just run: running `buildah --version` again
// would only cost time.
image_build::RunnerFactory cancellable_executor(
    std::filesystem::path path,
    std::shared_ptr<buildah::Cancellation> cancellation) {
  return [path = std::move(path),
          cancellation]() -> Result<std::shared_ptr<buildah::CommandRunner>> {
    auto executor = std::make_shared<buildah::BuildahExecutor>(path);
    executor->set_cancellation(cancellation);
    return executor;
  };
}

// All of standard input, which must be UTF-8 text.
std::expected<std::string, orvane_builder::OsError> read_standard_input() {
  std::string text;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(orvane_builder::OsError::from_errno(errno));
    }
    if (n == 0) {
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (!orvane_builder::text::is_valid_utf8(text)) {
    return std::unexpected(orvane_builder::OsError{
        EILSEQ, "stream did not contain valid UTF-8"});
  }
  return text;
}

CommandResult finish(const Result<image_build::BuildResult>& result, Io io) {
  if (!result) {
    return fail(build_failure(result.error()));
  }
  io.out << build_summary(*result);
  return {};
}

CommandResult run_plain(image_build::ImageBuilder builder, image_build::EventReceiver rx,
                        Io io) {
  const progress::PlainOutput printer{true, orvane_tui::supports_color()};
  std::jthread printing = progress::start_plain_printer(std::move(rx), printer);
  const auto result = std::move(builder).build();
  // The builder and its sender are gone: the printer drains what is left
  // (BuildFailed among it) and ends.
  printing.join();
  return finish(result, io);
}

CommandResult run_full_screen(image_build::ImageBuilder builder,
                              image_build::EventReceiver rx, Io io) {
  std::optional<Result<image_build::BuildResult>> result;
  std::optional<std::string> panic;
  std::jthread worker([&builder, &result, &panic] {
    try {
      result.emplace(std::move(builder).build());
    } catch (const std::exception& e) {
      panic = e.what();
    } catch (...) {
      panic = "unknown exception";
    }
  });
  const auto shown = progress::run_full_screen_display(std::move(rx));
  if (!shown) {
    log::warn(log::kCli, "TUI error: " + shown.error().display());
  }
  // The user may quit before the build ends: it goes on, and we wait.
  worker.join();
  if (panic) {
    return fail(Failure(*panic).context("Build task panicked"));
  }
  return finish(*result, io);
}

}  // namespace

CommandResult run_build(const BuildArgs& args, Io io) {
  // 1. buildah must be there before anything else happens.
  const buildah::BuildahInstaller installer;
  const auto installation = installer.ensure();
  if (!installation) {
    return fail(Failure(installation.error().message())
                    .context("Buildah is required for building images"));
  }
  log::info(log::kCli, "Using buildah " + installation->version + " at " +
                           installation->path.string());

  // 2. Build arguments: split at the first "=", later keys win; those of a
  // file first, so that the command line overrides them. A bare NAME takes
  // its value from the environment and is left out when unset, as docker
  // build does.
  orvane_builder::StringMap build_args;
  if (args.build_arg_file) {
    const auto text = orvane_builder::read_text_file(*args.build_arg_file);
    if (!text) {
      return fail(Failure::from_os(
          "Failed to read build argument file: " + *args.build_arg_file,
          text.error()));
    }
    std::size_t number = 0;
    std::size_t start = 0;
    while (start < text->size()) {
      auto end = text->find('\n', start);
      if (end == std::string::npos) {
        end = text->size();
      }
      const std::string line = text->substr(start, end - start);
      start = end + 1;
      ++number;
      if (line.empty() || line.front() == '#') {
        continue;
      }
      const std::size_t eq = line.find('=');
      if (eq == std::string::npos) {
        return fail(Failure("Invalid build arg (expected KEY=VALUE) on line " +
                            std::to_string(number) + " of " +
                            *args.build_arg_file));
      }
      build_args.set(line.substr(0, eq), line.substr(eq + 1));
    }
  }
  for (const auto& arg : args.build_arg) {
    const std::size_t eq = arg.find('=');
    if (eq == 0 || arg.empty()) {
      return fail(Failure("Invalid build arg (expected KEY=VALUE or KEY): " +
                          arg)
                      .with_exit_status(2));
    }
    if (eq == std::string::npos) {
      if (const char* value = std::getenv(arg.c_str())) {
        build_args.set(arg, value);
      }
      continue;
    }
    build_args.set(arg.substr(0, eq), arg.substr(eq + 1));
  }

  // 3. The context, absolute with links resolved.
  std::error_code ec;
  const auto context = std::filesystem::canonical(args.context, ec);
  if (ec) {
    return fail(
        Failure::from_os("Build context not found: " + args.context,
                         orvane_builder::OsError::from_errno(ec.value())));
  }

  // Interrupts stop the running step; the build then cleans up and returns.
  auto cancellation = buildah::Cancellation::create();
  if (!cancellation) {
    return fail(Failure::from(cancellation.error())
                    .context("Failed to initialize image builder"));
  }
  InterruptWatcher interrupts([c = *cancellation](int sig) {
    c->cancel(sig);
    progress::request_display_stop();
  });

  // 4. The builder, with the buildah found in step 1.
  auto created = image_build::ImageBuilder::create(
      context, cancellable_executor(installation->path, *cancellation));
  if (!created) {
    return fail(Failure::from(created.error())
                    .context("Failed to initialize image builder"));
  }
  image_build::ImageBuilder builder = std::move(*created);

  // 5.–11. Settings, in the order the options are documented.
  if (args.file && *args.file == "-") {
    auto text = read_standard_input();
    if (!text) {
      return fail(Failure::from_os("Failed to read the Dockerfile from standard input", text.error()));
    }
    builder = std::move(builder).dockerfile_text(std::move(*text));
  } else if (args.file) {
    builder = std::move(builder).file(*args.file);
  }
  if (args.runtime) {
    const auto runtime = orvane_builder::templates::from_name(*args.runtime);
    if (!runtime) {
      return fail(Failure("Unknown runtime: " + *args.runtime));
    }
    builder = std::move(builder).runtime(*runtime);
  }
  for (const auto& tag : args.tag) {
    builder = std::move(builder).tag(tag);
  }
  builder = std::move(builder).build_args(build_args);
  if (args.target) {
    builder = std::move(builder).target(*args.target);
  }
  if (args.no_cache) {
    builder = std::move(builder).no_cache();
  }
  if (args.push) {
    builder = std::move(builder).push();
  }
  for (const auto& repository : args.cache_from) {
    builder = std::move(builder).cache_from(repository);
  }
  if (args.cache_to) {
    builder = std::move(builder).cache_to(*args.cache_to);
  }
  builder = std::move(builder).format(args.format);

  // 12. The display: full-screen when asked, or when stderr is a terminal.
  const bool full_screen =
      args.tui || (!args.no_tui && ::isatty(STDERR_FILENO));

  // 13.–14. The event channel and the build.
  auto [tx, rx] = image_build::channel<image_build::BuildEvent>();
  builder = std::move(builder).with_events(std::move(tx));
  auto result = full_screen
                    ? run_full_screen(std::move(builder), std::move(rx), io)
                    : run_plain(std::move(builder), std::move(rx), io);
  return with_signal_status(std::move(result), interrupts.stop());
}

}  // namespace orvane_build
