#include "builder/progress/display.hpp"

#include <unistd.h>

#include <iostream>
#include <utility>

#include "builder/log.hpp"
#include "builder/progress/tui_app.hpp"

namespace orvane_builder::progress {

std::jthread start_plain_printer(image_build::EventReceiver receiver,
                                 PlainOutput printer) {
  return start_plain_printer(std::move(receiver), printer, std::cerr);
}

std::jthread start_plain_printer(image_build::EventReceiver receiver,
                                 PlainOutput printer, std::ostream& out) {
  return std::jthread([rx = std::move(receiver), printer, &out]() mutable {
    print_events(rx, printer, out);
  });
}

namespace {

// Enough of a failed step's output to see why, without flooding the screen.
constexpr std::size_t kFailedOutputLines = 30;

// Runs `app`. Log lines go to standard error; on the terminal drawn on they
// would scroll and garble the screen, so while the display is up they are
// held. Once the terminal is back, the lines `after` gives are written to
// standard error, then the held log lines.
template <class App, class After>
Result<void> run_holding_logs(App& app, After after) {
  const bool hold_logs = ::isatty(STDERR_FILENO) == 1;
  if (hold_logs) {
    log::hold();
  }
  auto result = app.run();
  std::string text;
  for (const auto& line : after(app.state())) {
    text += line + "\n";
  }
  std::cerr << text << std::flush;
  if (hold_logs) {
    log::release();
  }
  return result;
}

}  // namespace

Result<FullScreenEnd> run_full_screen_display(
    image_build::EventReceiver receiver) {
  TuiApp app(std::move(receiver));
  ORVANE_TRY_VOID(run_holding_logs(app, [](const BuildState& state) {
    return failed_step_lines(state, kFailedOutputLines);
  }));
  FullScreenEnd end{app.exit_reason(), std::nullopt};
  if (end.exit == DisplayExit::plain) {
    end.rest = std::move(app).take_receiver();
  }
  return end;
}

PipelineScreenEnd run_pipeline_display(
    PipelineState state, std::shared_ptr<ImageChannels> channels) {
  PipelineApp app(std::move(state), std::move(channels));
  auto shown = run_holding_logs(app, [](const PipelineState& rows) {
    return failed_images_lines(rows, kFailedOutputLines);
  });
  PipelineScreenEnd end{app.exit_reason(), {}, std::nullopt};
  if (!shown) {
    end.exit = DisplayExit::plain;
    end.error = std::move(shown).error();
  }
  // Builds that open a channel from now on print plain lines.
  auto running = std::move(app).take_running();
  if (end.exit == DisplayExit::plain) {
    end.rest = std::move(running);
  }
  return end;
}

}  // namespace orvane_builder::progress
