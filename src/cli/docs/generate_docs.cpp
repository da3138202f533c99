// Build-time tool: writes the manual page from the grammar and the README.
//   orvane-build-docs README.md OUT DATE

#include <fstream>
#include <iostream>
#include <sstream>

#include "cli/docs/manpage.hpp"

// Takes exactly three arguments; any other count is a usage error with status 2.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: orvane-build-docs README OUT DATE\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream readme;
  readme << in.rdbuf();
  // The stream is checked after the whole file has been copied, so an unreadable or missing README
  // fails here.
  if (!in) {
    std::cerr << "orvane-build-docs: cannot read " << argv[1] << "\n";
    return 1;
  }
  // Each pair maps a manual-page title to the README heading it comes from; a heading the README
  // lacks fails the whole page.
  const auto page = orvane_build::manual_page(
      orvane_build::describe_command_line(), readme.str(),
      {{"LAYER CACHE", "Layer cache"},
       {"PIPELINES", "Building a pipeline"},
       {"INTERRUPTS, FAILURES AND SECRETS", "Interrupts, failures and secrets"},
       {"EXIT STATUS", "Exit status"}},
      argv[3]);
  if (!page) {
    std::cerr << "orvane-build-docs: " << page.error() << "\n";
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << *page;
  // The stream is closed before the check, so a failed final flush also counts as a write error.
  out.close();
  if (!out) {
    std::cerr << "orvane-build-docs: cannot write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
