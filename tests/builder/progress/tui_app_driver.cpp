// Runs the full-screen display on this process's terminal with a scripted
// build: a first batch of events, then (once a line can be read from the
// FIFO named on the command line) the rest and the end of the build. The
// tmux test drives it; exits 0 when the display ended without error.

#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "builder/image_build/event.hpp"
#include "builder/log.hpp"
#include "builder/progress/display.hpp"

namespace image_build = orvane_builder::image_build;
namespace log = orvane_builder::log;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: tui_app_driver FIFO\n";
    return 2;
  }
  log::install(std::nullopt, false);
  auto [tx, rx] = image_build::channel<image_build::BuildEvent>();
  std::thread sender([tx = std::move(tx), fifo = std::string(argv[1])] {
    tx.send(image_build::StageStarted{0, "builder", "localhost/busybox", 1, 2});
    tx.send(image_build::InstructionStarted{0, 0, "RUN echo hi", 1, 2});
    for (int i = 0; i < 25; ++i) {
      tx.send(image_build::Output{"output line " + std::to_string(i), false});
    }
    tx.send(image_build::Output{"a warning on stderr", true});
    log::info(log::kBuilder, "driver: first events sent");
    {
      std::ifstream go(fifo);  // blocks until the test opens the FIFO
      std::string line;
      std::getline(go, line);
    }
    tx.send(image_build::InstructionComplete{0, 0, false});
    tx.send(image_build::InstructionStarted{0, 1, "COPY . /app", 1, 2});
    tx.send(image_build::InstructionComplete{0, 1, true});
    tx.send(image_build::StageComplete{0});
    tx.send(image_build::BuildComplete{"sha256:0123abcd"});
  });

  const auto result =
      orvane_builder::progress::run_full_screen_display(std::move(rx));
  sender.join();
  if (!result) {
    std::cerr << "TUI error: " << result.error().display() << "\n";
    return 1;
  }
  std::cout << "display closed: "
            << (result->exit == orvane_builder::progress::DisplayExit::build_ended
                    ? "build ended"
                    : "left")
            << "\n";
  return 0;
}
