#pragma once

// The failure of a terminal operation: the errno value (0 when there is
// none) and a message saying what failed.

#include <expected>
#include <string>

namespace orvane_tui {

struct IoError {
  int code = 0;
  std::string message;

  // "`what`: " + strerror(`errno_value`).
  static IoError from_errno(const std::string& what, int errno_value);
};

template <typename T>
using IoResult = std::expected<T, IoError>;

}  // namespace orvane_tui
