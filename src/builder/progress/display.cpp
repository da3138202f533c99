#include "builder/progress/display.hpp"

#include <unistd.h>

#include <iostream>
#include <utility>

#include "builder/log.hpp"
#include "builder/progress/tui_app.hpp"

namespace orvane_builder::progress {

std::jthread start_plain_printer(image_build::EventReceiver receiver,
                                 PlainOutput printer) {
  return start_plain_printer(std::move(receiver), printer, std::cout,
                             std::cerr);
}

std::jthread start_plain_printer(image_build::EventReceiver receiver,
                                 PlainOutput printer, std::ostream& out,
                                 std::ostream& err) {
  return std::jthread(
      [rx = std::move(receiver), printer, &out, &err]() mutable {
        print_events(rx, printer, out, err);
      });
}

Result<void> run_full_screen_display(image_build::EventReceiver receiver) {
  TuiApp app(std::move(receiver));
  // Frames go to standard output whenever it is a terminal; log lines
  // written there meanwhile would scroll and garble the screen.
  const bool hold_logs = ::isatty(STDOUT_FILENO) == 1;
  if (hold_logs) {
    log::hold();
  }
  auto result = app.run();
  if (hold_logs) {
    log::release();
  }
  return result;
}

}  // namespace orvane_builder::progress
