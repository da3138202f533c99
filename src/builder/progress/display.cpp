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

Result<FullScreenEnd> run_full_screen_display(
    image_build::EventReceiver receiver) {
  // Enough of a failed step's output to see why, without flooding the screen.
  constexpr std::size_t kFailedOutputLines = 30;
  TuiApp app(std::move(receiver));
  // Log lines go to standard error; on the terminal drawn on they would
  // scroll and garble the screen.
  const bool hold_logs = ::isatty(STDERR_FILENO) == 1;
  if (hold_logs) {
    log::hold();
  }
  auto result = app.run();
  std::string failed;
  for (const auto& line : failed_step_lines(app.state(), kFailedOutputLines)) {
    failed += line + "\n";
  }
  std::cerr << failed << std::flush;
  if (hold_logs) {
    log::release();
  }
  if (!result) {
    return std::unexpected(std::move(result).error());
  }
  FullScreenEnd end{app.exit_reason(), std::nullopt};
  if (end.exit == DisplayExit::plain) {
    end.rest = std::move(app).take_receiver();
  }
  return end;
}

}  // namespace orvane_builder::progress
