#pragma once

#include <ostream>

namespace orvane_build {

// Where a command prints its report; the process streams in production,
// string streams in tests. Log lines do not go through here.
struct Io {
  std::ostream& out;
  std::ostream& err;
};

}  // namespace orvane_build
