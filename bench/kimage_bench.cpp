// Reading large and hostile KImagefiles: a 10 MB file must read in seconds
// at most, and an alias bomb must be refused in about the time it takes to
// parse its text.

#include <benchmark/benchmark.h>

#include <string>

#include "builder/kimage/validate.hpp"
#include "builder/kimage/yaml_reader.hpp"

namespace {

using namespace orvane_builder;

std::string steps_file(std::size_t bytes) {
  std::string text = "base: alpine\nsteps:\n";
  for (std::size_t i = 0; text.size() < bytes; ++i) {
    text += "  - run: echo step " + std::to_string(i) + "\n";
  }
  return text;
}

std::string alias_bomb() {
  std::string text = "base: a\nsteps: [&s {run: [";
  for (int i = 0; i < 999; ++i) {
    text += "x, ";
  }
  text += "x]}";
  for (int i = 0; i < 1000; ++i) {
    text += ", *s";
  }
  return text + "]\n";
}

void BM_ParseKImagefile(benchmark::State& state) {
  const std::string text = steps_file(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto image = kimage::parse_kimagefile(text);
    benchmark::DoNotOptimize(image);
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseKImagefile)
    ->Arg(100'000)
    ->Arg(10'000'000)
    ->Unit(benchmark::kMillisecond);

// yaml-cpp alone, to see what the typed walk adds.
void BM_LoadYamlOnly(benchmark::State& state) {
  const std::string text = steps_file(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto document = kimage::YamlDocument::load(text);
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LoadYamlOnly)
    ->Arg(100'000)
    ->Arg(10'000'000)
    ->Unit(benchmark::kMillisecond);

void BM_RefuseAliasBomb(benchmark::State& state) {
  const std::string text = alias_bomb();
  // A bomb that got through would time its expansion, not its refusal.
  if (kimage::parse_kimagefile(text).has_value()) {
    state.SkipWithError("the alias bomb was not refused");
    return;
  }
  for (auto _ : state) {
    auto image = kimage::parse_kimagefile(text);
    benchmark::DoNotOptimize(image);
  }
}
BENCHMARK(BM_RefuseAliasBomb)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
