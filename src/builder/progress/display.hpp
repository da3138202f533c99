#pragma once

// What the build command needs to show a build's progress: the plain
// printer on its own thread, or the full-screen display on the calling
// thread.

#include <iosfwd>
#include <optional>
#include <thread>

#include "builder/image_build/event.hpp"
#include "builder/error.hpp"
#include "builder/progress/plain_output.hpp"
#include "builder/progress/tui_app.hpp"

namespace orvane_builder::progress {

// Starts a thread that prints the events of `receiver` with `printer` to
// standard error until every sender is gone. Join it once the build has
// returned (the builder, and with it the last sender, is gone by then);
// destroying the handle joins too.
std::jthread start_plain_printer(image_build::EventReceiver receiver,
                                 PlainOutput printer);
// The same, printing to `out`, which must outlive the thread.
std::jthread start_plain_printer(image_build::EventReceiver receiver,
                                 PlainOutput printer, std::ostream& out);

// How the full-screen display ended, and the receiving end when the user
// asked for plain output while the build goes on.
struct FullScreenEnd {
  DisplayExit exit = DisplayExit::build_ended;
  std::optional<image_build::EventReceiver> rest;
};

// Runs the full-screen display on the calling thread until the build ends,
// the user leaves it (q: plain output from then on) or an interrupt stops
// it. While the display is up and standard error is a terminal, log lines
// are held and written, in order, right after the terminal is given back;
// a failed step's last output lines are written to standard error then too,
// so that nothing needs scrolling back inside the display. The error is the
// display's own (setting up, drawing, reading keys or restoring the
// terminal).
Result<FullScreenEnd> run_full_screen_display(
    image_build::EventReceiver receiver);

}  // namespace orvane_builder::progress
