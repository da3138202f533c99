#pragma once

// The plain progress printer: one line (or two) per build event on the
// output and error streams, optionally coloured with ANSI sequences.

#include <iosfwd>

#include "builder/image_build/event.hpp"

namespace orvane_builder::progress {

struct PlainOutput {
  bool verbose = true;  // print Output, InstructionComplete, StageComplete
  bool color = false;   // wrap coloured pieces in SGR sequences

  // Writes the lines for `event`: standard-output lines to `out`, the
  // child's standard-error lines and the failure to `err`. Each line goes
  // out in one write. A stream that has failed (e.g. a closed pipe) is
  // skipped from then on; nothing is reported.
  void handle_event(const image_build::BuildEvent& event, std::ostream& out,
                    std::ostream& err) const;
};

// The printer loop: handles every event in arrival order until every sender
// is gone, flushing the streams whenever it has caught up. Keeps draining
// (and discarding) when the streams have failed, so senders never pile up.
void print_events(image_build::EventReceiver& receiver, PlainOutput printer,
                  std::ostream& out, std::ostream& err);

}  // namespace orvane_builder::progress
