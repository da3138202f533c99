#pragma once

// Cuts a byte stream that arrives in arbitrary chunks into lines.

#include <string>
#include <string_view>

namespace orvane_builder::buildah {

class LineSplitter {
 public:
  // Calls `on_line(std::string_view)` for every line that `chunk` completes,
  // without its "\n" or "\r\n"; an unfinished tail waits for the next chunk.
  template <typename OnLine>
  void feed(std::string_view chunk, OnLine&& on_line) {
    std::size_t start = 0;
    while (true) {
      const std::size_t nl = chunk.find('\n', start);
      if (nl == std::string_view::npos) {
        break;
      }
      std::string_view piece = chunk.substr(start, nl - start);
      if (pending_.empty()) {
        on_line(strip_cr(piece));
      } else {
        pending_.append(piece);
        on_line(strip_cr(pending_));
        pending_.clear();
      }
      start = nl + 1;
    }
    pending_.append(chunk.substr(start));
  }

  // Hands over a last line that had no line feed, unchanged (a trailing
  // "\r" stays: it ended no line).
  template <typename OnLine>
  void finish(OnLine&& on_line) {
    if (!pending_.empty()) {
      on_line(std::string_view(pending_));
      pending_.clear();
    }
  }

 private:
  static std::string_view strip_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    return line;
  }

  std::string pending_;
};

}  // namespace orvane_builder::buildah
