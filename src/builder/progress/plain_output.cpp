#include "builder/progress/plain_output.hpp"

#include <ostream>
#include <string>
#include <string_view>

namespace orvane_builder::progress {
namespace {

constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kReset = "\x1b[0m";

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

class LineWriter {
 public:
  explicit LineWriter(bool color) : color_(color) {}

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
    if (stream) {
      stream.write(line_.data(), static_cast<std::streamsize>(line_.size()));
    }
    line_.clear();
  }

 private:
  bool color_;
  std::string line_;
};

std::string ordinal(std::size_t index) { return std::to_string(index + 1); }

}  // namespace

void PlainOutput::handle_event(const image_build::BuildEvent& event,
                               std::ostream& out, std::ostream& err) const {
  LineWriter line(color);
  std::visit(Overloaded{
                 [&](const image_build::StageStarted& e) {
                   line.coloured(kCyan, "==> Stage " + ordinal(e.index) + ": " +
                                            e.name.value_or("unnamed") + " (" +
                                            e.base_image + ")")
                       .to(out);
                 },
                 [&](const image_build::InstructionStarted& e) {
                   line.coloured(kYellow, "  -> " + e.instruction).to(out);
                 },
                 [&](const image_build::Output& e) {
                   if (!verbose) {
                     return;
                   }
                   if (e.is_stderr) {
                     line.plain("     ").coloured(kDim, e.line).to(err);
                   } else {
                     line.plain("     ").plain(e.line).to(out);
                   }
                 },
                 [&](const image_build::InstructionComplete& e) {
                   if (verbose && e.cached) {
                     line.plain("     ").coloured(kCyan, "[cached]").to(out);
                   }
                 },
                 [&](const image_build::StageComplete& e) {
                   if (verbose) {
                     line.coloured(kGreen,
                                   "  Stage " + ordinal(e.index) + " complete")
                         .to(out);
                   }
                 },
                 [&](const image_build::BuildComplete& e) {
                   line.plain("\n")
                       .coloured(kGreen, "Build complete: " + e.image_id)
                       .to(out);
                 },
                 [&](const image_build::BuildFailed& e) {
                   line.to(out);
                   line.coloured(kRed, "Build failed: " + e.error).to(err);
                 },
             },
             event);
}

void print_events(image_build::EventReceiver& receiver, PlainOutput printer,
                  std::ostream& out, std::ostream& err) {
  while (true) {
    std::optional<image_build::BuildEvent> event;
    const image_build::TryRecv got = receiver.try_recv(event);
    if (got == image_build::TryRecv::value) {
      printer.handle_event(*event, out, err);
      continue;
    }
    // Caught up: let the lines out before waiting for more.
    out.flush();
    err.flush();
    if (got == image_build::TryRecv::closed) {
      return;
    }
    event = receiver.recv();
    if (!event) {
      return;
    }
    printer.handle_event(*event, out, err);
  }
}

}  // namespace orvane_builder::progress
