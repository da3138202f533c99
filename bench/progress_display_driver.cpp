// Feeds N output lines (at RATE lines a second, or as fast as possible) to
// the full-screen display on this terminal, then ends the build; after the
// user quits, prints the CPU time of the display's thread to stderr.
//
//   progress_display_driver N [RATE]      (see tui_in_tmux.sh)

#include <time.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "builder/image_build/event.hpp"
#include "builder/progress/display.hpp"

namespace image_build = orvane_builder::image_build;

namespace {

long parse(std::string_view text) {
  long value = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() ? value : -1;
}

double cpu_ms(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 +
         static_cast<double>(ts.tv_nsec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const long lines = argc > 1 ? parse(argv[1]) : -1;
  const long rate = argc > 2 ? parse(argv[2]) : 0;
  if (lines < 0 || rate < 0) {
    std::fprintf(stderr, "usage: progress_display_driver N [RATE]\n");
    return 2;
  }
  auto [tx, rx] = image_build::channel<image_build::BuildEvent>();
  std::thread sender([tx = std::move(tx), lines, rate] {
    tx.send(image_build::StageStarted{0, "deps", "node:20"});
    tx.send(image_build::InstructionStarted{0, 0, "RUN npm ci"});
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < lines; ++i) {
      if (rate > 0 && i % 1000 == 0) {
        std::this_thread::sleep_until(
            start + std::chrono::microseconds(i * 1000000 / rate));
      }
      tx.send(image_build::Output{"npm http fetch GET 200 https-example/package-" +
                                std::to_string(i) + ".tgz 42ms (cache miss)",
                            i % 7 == 0});
    }
    tx.send(image_build::InstructionComplete{0, 0, false});
    tx.send(image_build::StageComplete{0});
    tx.send(image_build::BuildComplete{"sha256:0123abcd"});
  });
  const double before = cpu_ms(CLOCK_THREAD_CPUTIME_ID);
  const auto result =
      orvane_builder::progress::run_full_screen_display(std::move(rx));
  const double display = cpu_ms(CLOCK_THREAD_CPUTIME_ID) - before;
  sender.join();
  std::fprintf(stderr, "display thread CPU: %.1f ms for %ld lines\n", display,
               lines);
  return result ? 0 : 1;
}
