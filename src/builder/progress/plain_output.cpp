/*
 * Prints build events as plain text lines, optionally coloured and prefixed with the image name.
 * handle_event turns each event into at most one line through LineWriter. The writer assembles the
 * whole line first and writes it under the shared stream lock when there is one, so lines from
 * several printers on one stream are not mixed. print_events drives a printer from a receiver: it
 * handles what is queued, flushes once caught up, and then blocks for the next event. The
 * printer's running map of stage names tells the steps of interleaved stages apart.
 */
#include "builder/progress/plain_output.hpp"

#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

namespace orvane_builder::progress {
namespace {

// ANSI escape sequences, appended only when the printer's color flag is set.
constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kReset = "\x1b[0m";

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// Builds one line at a time, starting with "[image] " when an image name was given.
class LineWriter {
 public:
  LineWriter(bool color, const std::string& image, std::mutex* lock)
      : color_(color), image_(image), lock_(lock) {
    start();
  }

  // `text` in `colour` (when colour is on), appended to the line.
  LineWriter& coloured(std::string_view colour, std::string_view text) {
    if (color_) {
      line_ += colour;
    }
    line_ += text;
    if (color_) {
      line_ += kReset;
    }
    return *this;
  }
  LineWriter& plain(std::string_view text) {
    line_ += text;
    return *this;
  }
  // Ends the line and writes it whole.
  void to(std::ostream& stream) {
    line_ += '\n';
    {
      // The stream lock is taken only when one was given; without it, the write is not guarded.
      std::unique_lock<std::mutex> held;
      if (lock_ != nullptr) {
        held = std::unique_lock(*lock_);
      }
      if (stream) {
        stream.write(line_.data(), static_cast<std::streamsize>(line_.size()));
      }
    }
    line_.clear();
    // The prefix is added again so the same writer can go on to another line.
    start();
  }

 private:
  void start() {
    if (!image_.empty()) {
      line_ += "[" + image_ + "] ";
    }
  }

  bool color_;
  // Only a reference, so the writer must not outlive the string it was built with; handle_event
  // passes the printer's own image member.
  const std::string& image_;
  std::mutex* lock_;
  std::string line_;
};

// Indexes are zero-based and printed from 1, so stage 0 prints as "1".
std::string ordinal(std::size_t index) { return std::to_string(index + 1); }

}  // namespace


// Stage 0 of 2, step 1 of 3, "RUN make" gives "[1/2] STEP 2/3: RUN make".
std::string step_line(const image_build::InstructionStarted& e) {
  return "[" + ordinal(e.stage) + "/" + std::to_string(e.stage_count) +
         "] STEP " + ordinal(e.index) + "/" +
         std::to_string(e.instruction_count) + ": " + e.instruction;
}

std::string stage_line(const image_build::StageStarted& e) {
  // An unnamed stage shows as "unnamed" here, but running records it as "stage N".
  return "==> Stage " + ordinal(e.index) + ": " + e.name.value_or("unnamed") +
         " (" + e.base_image + ")";
}

void PlainOutput::handle_event(const image_build::BuildEvent& event,
                               std::ostream& out) {
  LineWriter line(color, image, stream_lock.get());
  // Only while stages interleave: a build of one stage at a time prints as
  // it always has.
  const auto prefix = [&](std::optional<std::size_t> stage) {
    if (!stage) {
      return;
    }
    const auto found = running.find(*stage);
    // The prefix appears only while more than one stage runs and the event's stage is among them;
    // with stages 0 and 1 running, a step of stage 1 named build starts "[build] ".
    if (running.size() > 1 && found != running.end()) {
      line.plain("[" + found->second + "] ");
    }
  };
  std::visit(Overloaded{
                 [&](const image_build::StageStarted& e) {
                   running[e.index] =
                       e.name.value_or("stage " + ordinal(e.index));
                   line.coloured(kCyan, stage_line(e)).to(out);
                 },
                 [&](const image_build::InstructionStarted& e) {
                   prefix(e.stage);
                   line.coloured(kYellow, step_line(e)).to(out);
                 },
                 [&](const image_build::Output& e) {
                   // Without verbose, only stage and step headers are printed.
                   if (!verbose) {
                     return;
                   }
                   prefix(e.stage);
                   if (e.is_stderr) {
                     line.plain("     ").coloured(kDim, e.line).to(out);
                   } else {
                     line.plain("     ").plain(e.line).to(out);
                   }
                 },
                 [&](const image_build::InstructionComplete& e) {
                   if (verbose && e.cached) {
                     prefix(e.stage);
                     line.plain("     ").coloured(kCyan, "[cached]").to(out);
                   }
                 },
                 [&](const image_build::StageComplete& e) {
                   // Erased even without verbose, so that once a single stage remains its lines
                   // lose the stage prefix.
                   running.erase(e.index);
                   if (verbose) {
                     line.coloured(kGreen,
                                   "  Stage " + ordinal(e.index) + " complete")
                         .to(out);
                   }
                 },
                 // The result is the command's to print (the summary, or the
                 // ID alone), and the failure its one error line; the failed
                 // step's output has been shown as it came.
                 [&](const image_build::BuildComplete&) {},
                 [&](const image_build::BuildFailed&) {},
             },
             event);
}

void print_events(image_build::EventReceiver& receiver, PlainOutput printer,
                  std::ostream& out) {
  while (true) {
    std::optional<image_build::BuildEvent> event;
    // Queued events are handled without flushing, so a burst of them costs one flush.
    const image_build::TryRecv got = receiver.try_recv(event);
    if (got == image_build::TryRecv::value) {
      printer.handle_event(*event, out);
      continue;
    }
    // Caught up: let the lines out before waiting for more.
    {
      std::unique_lock<std::mutex> held;
      if (printer.stream_lock) {
        held = std::unique_lock(*printer.stream_lock);
      }
      // Flushed under the same lock as the writes, so the flush never runs in the middle of
      // another printer's line.
      out.flush();
    }
    // A closed channel has just been flushed, so returning here loses no line.
    if (got == image_build::TryRecv::closed) {
      return;
    }
    // Blocks for the next event; no event means every sender is gone, and everything written so
    // far was flushed above.
    event = receiver.recv();
    if (!event) {
      return;
    }
    printer.handle_event(*event, out);
  }
}

}  // namespace orvane_builder::progress
