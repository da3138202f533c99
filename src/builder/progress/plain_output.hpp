#pragma once

// The plain progress printer: one line (or two) per build event on the
// output and error streams, optionally coloured with ANSI sequences.

#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "builder/image_build/event.hpp"

namespace orvane_builder::progress {

struct PlainOutput {
  bool verbose = true;  // print Output, InstructionComplete, StageComplete
  bool color = false;   // wrap coloured pieces in SGR sequences
  // The stages started and not yet complete, by index: while more than one
  // runs, step and output lines begin with "[name] " so that interleaved
  // lines can be told apart.
  std::map<std::size_t, std::string> running{};
  // The pipeline image whose build this is: every line then begins with
  // "[image] ", ahead of any stage's "[name] ".
  std::string image{};
  // Held around each write and flush when the printers of several builds
  // share one stream.
  std::shared_ptr<std::mutex> stream_lock{};

  // Writes the lines for `event` to `out` (standard error: progress is
  // logging, results go to standard output). Each line goes out in one
  // write. A stream that has failed (e.g. a closed pipe) is skipped from
  // then on; nothing is reported.
  void handle_event(const image_build::BuildEvent& event, std::ostream& out);
};

// "[2/3] STEP 4/7: COPY greeting.txt ." and "==> Stage 1: builder (alpine)",
// shared by the displays.
std::string step_line(const image_build::InstructionStarted& event);
std::string stage_line(const image_build::StageStarted& event);

// The printer loop: handles every event in arrival order until every sender
// is gone, flushing the streams whenever it has caught up. Keeps draining
// (and discarding) when the streams have failed, so senders never pile up.
void print_events(image_build::EventReceiver& receiver, PlainOutput printer,
                  std::ostream& out);

}  // namespace orvane_builder::progress
