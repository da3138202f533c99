#include <cstdio>
#include <exception>

#include "cli/app.hpp"

// Runs the command line; any exception escaping it becomes an internal-error message and status 1.
int main(int argc, char** argv) {
  try {
    return orvane_build::run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvane-build: internal error: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "orvane-build: internal error\n");
  }
  return 1;
}
