#pragma once

// What the build command needs to show a build's progress: the plain
// printer on its own thread, or the full-screen display on the calling
// thread.

#include <iosfwd>
#include <thread>

#include "builder/image_build/event.hpp"
#include "builder/error.hpp"
#include "builder/progress/plain_output.hpp"

namespace orvane_builder::progress {

// Starts a thread that prints the events of `receiver` with `printer` to
// standard output and standard error until every sender is gone. Join it
// once the build has returned (the builder, and with it the last sender, is
// gone by then); destroying the handle joins too.
std::jthread start_plain_printer(image_build::EventReceiver receiver,
                                 PlainOutput printer);
// The same, printing to `out` and `err`, which must outlive the thread.
std::jthread start_plain_printer(image_build::EventReceiver receiver,
                                 PlainOutput printer, std::ostream& out,
                                 std::ostream& err);

// Runs the full-screen display on the calling thread until the user quits,
// then returns; the build may still be running. While the display is up and
// standard output is a terminal (the one drawn on), log lines are held and
// written, in order, right after the terminal is given back; log lines to a
// redirected standard output keep flowing. The error is the display's own
// (setting up, drawing, reading keys or restoring the terminal).
Result<void> run_full_screen_display(image_build::EventReceiver receiver);

}  // namespace orvane_builder::progress
