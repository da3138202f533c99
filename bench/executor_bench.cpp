// The executor's own cost: a command through BuildahExecutor against a bare
// posix_spawn + waitpid of the same program, and streaming throughput of a
// child that prints 1,000,000 short lines into a sink that only counts.
//
//   build-release/bench/executor_bench

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>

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
    auto output =
        executor.execute_streaming(command, [](std::string_view, bool) {});
    benchmark::DoNotOptimize(output);
  }
}
BENCHMARK(BM_ExecutorStreamingTrue)->Unit(benchmark::kMicrosecond);

// Both of the above in turns, so that both see the same machine load: the
// counters are the mean wall time of each and their difference.
void BM_OverheadInterleaved(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  BuildahExecutor executor("/bin/true");
  const BuildahCommand command("--version");
  Clock::duration bare{}, ours{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      return;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const auto t1 = Clock::now();
    auto output = executor.execute(command);
    benchmark::DoNotOptimize(output);
    const auto t2 = Clock::now();
    bare += t1 - t0;
    ours += t2 - t1;
  }
  const auto us = [&](Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count() /
           static_cast<double>(state.iterations());
  };
  state.counters["bare_us"] = us(bare);
  state.counters["executor_us"] = us(ours);
  state.counters["overhead_us"] = us(ours - bare);
}
BENCHMARK(BM_OverheadInterleaved)->Unit(benchmark::kMicrosecond);

constexpr int kLines = 1'000'000;

// The child alone, its output thrown away: the floor for the next one.
void BM_ChildAloneMillionLines(benchmark::State& state) {
  BuildahExecutor executor("/bin/sh");
  const BuildahCommand command = BuildahCommand("-c").arg(
      "seq 1 " + std::to_string(kLines) + " >/dev/null");
  for (auto _ : state) {
    auto output = executor.execute(command);
    benchmark::DoNotOptimize(output);
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_ChildAloneMillionLines)->Unit(benchmark::kMillisecond);

void BM_StreamingMillionLines(benchmark::State& state) {
  BuildahExecutor executor("/usr/bin/seq");
  const BuildahCommand command =
      BuildahCommand("1").arg(std::to_string(kLines));
  std::size_t lines = 0;
  for (auto _ : state) {
    lines = 0;
    auto output = executor.execute_streaming(
        command, [&](std::string_view, bool) { ++lines; });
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
