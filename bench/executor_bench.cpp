// The executor's own cost: a command through BuildahExecutor against a bare
// posix_spawn + waitpid of the same program, and streaming throughput of a
// child that prints 1,000,000 short lines into a sink that only counts.
//
//   build-release/bench/executor_bench

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include "builder/buildah/executor.hpp"

extern char** environ;

namespace {

using orvane_builder::buildah::BuildahCommand;
using orvane_builder::buildah::BuildahExecutor;

void BM_BareSpawnTrue(benchmark::State& state) {
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  for (auto _ : state) {
    pid_t pid = -1;
    if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      return;
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_BareSpawnTrue)->Unit(benchmark::kMicrosecond);

void BM_ExecutorExecuteTrue(benchmark::State& state) {
  BuildahExecutor executor("/bin/true");
  const BuildahCommand command("--version");
  for (auto _ : state) {
    auto output = executor.execute(command);
    benchmark::DoNotOptimize(output);
  }
}
BENCHMARK(BM_ExecutorExecuteTrue)->Unit(benchmark::kMicrosecond);

void BM_ExecutorStreamingTrue(benchmark::State& state) {
  BuildahExecutor executor("/bin/true");
  const BuildahCommand command("--version");
  for (auto _ : state) {
    auto output = executor.execute_streaming(command, [](std::string_view, bool) {});
    benchmark::DoNotOptimize(output);
  }
}
BENCHMARK(BM_ExecutorStreamingTrue)->Unit(benchmark::kMicrosecond);

constexpr int kLines = 1'000'000;

// The child alone, its output thrown away: the floor for the next one.
void BM_ChildAloneMillionLines(benchmark::State& state) {
  BuildahExecutor executor("/bin/sh");
  const BuildahCommand command =
      BuildahCommand("-c").arg("seq 1 " + std::to_string(kLines) + " >/dev/null");
  for (auto _ : state) {
    auto output = executor.execute(command);
    benchmark::DoNotOptimize(output);
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_ChildAloneMillionLines)->Unit(benchmark::kMillisecond);

void BM_StreamingMillionLines(benchmark::State& state) {
  BuildahExecutor executor("/usr/bin/seq");
  const BuildahCommand command = BuildahCommand("1").arg(std::to_string(kLines));
  std::size_t lines = 0;
  for (auto _ : state) {
    lines = 0;
    auto output =
        executor.execute_streaming(command, [&](std::string_view, bool) { ++lines; });
    benchmark::DoNotOptimize(output);
  }
  if (lines != kLines) {
    state.SkipWithError("lines lost");
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_StreamingMillionLines)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
