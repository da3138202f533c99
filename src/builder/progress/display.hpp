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
#include "builder/progress/pipeline_app.hpp"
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

// How the pipeline display ended, and the builds still running when the
// user asked for plain output. A display that failed (setting up, drawing,
// reading keys) ends as plain, with its error, so the run goes on visibly.
struct PipelineScreenEnd {
  DisplayExit exit = DisplayExit::build_ended;
  std::vector<ImageReceiver> rest;
  std::optional<BuildError> error;
};

// The same for a pipeline run: the rows of `state`, fed by `channels`,
// until the run has finished (ImageChannels::finish) and every build's
// events are read. Once it has closed, builds that open a channel get none
// (their callers print them plainly). Afterwards each failed image's failing step and its last
// output lines go to standard error, each line prefixed "[image] ".
PipelineScreenEnd run_pipeline_display(
    PipelineState state, std::shared_ptr<ImageChannels> channels);

}  // namespace orvane_builder::progress
