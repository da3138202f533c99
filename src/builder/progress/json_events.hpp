#pragma once

// Build events as JSON lines (`--progress json`): one object per line on
// standard output, for CI systems and editors. The shape is documented in
// README.md.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <thread>
#include <vector>

#include "builder/image_build/event.hpp"

namespace orvane_builder::progress {

// Turns events into lines. Output events carry the stage and step of the
// instruction that printed them; the printer remembers the last step started
// for output that does not say.
class JsonEvents {
 public:
  // The line for `event` without its line break; empty for the events the
  // command reports itself (the result and the failure).
  std::string line(const image_build::BuildEvent& event);

 private:
  std::size_t stage_ = 0;
  std::size_t step_ = 0;
};

// {"event":"result",...} for a finished build.
std::string json_result(const std::string& image_id,
                        const std::vector<std::string>& tags,
                        std::size_t layers, std::uint64_t duration_ms);
// {"event":"failed","error":...,"exit_status":...}.
std::string json_failure(const std::string& error, int exit_status);

// Prints the events of `receiver` as JSON lines to `out` (which must outlive
// the thread) until every sender is gone.
std::jthread start_json_printer(image_build::EventReceiver receiver,
                                std::ostream& out);

}  // namespace orvane_builder::progress
