// Throughput of the Dockerfile reader on a generated 50,000-instruction
// Dockerfile. Goal: at least 100 MB/s.
//
//   dockerfile_reader_bench                      run the benchmarks
//   dockerfile_reader_bench --write-dockerfile F write the generated file to F
//                                                (for timing `validate`)

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "builder/dockerfile/instruction.hpp"
#include "builder/dockerfile/lexer.hpp"

namespace {

namespace df = orvane_builder::dockerfile;

// A mix of what real Dockerfiles hold: comments, continued RUN lines with
// cache mounts, COPY with options, ENV and LABEL lists, EXPOSE, exec forms,
// a stage every 50 instructions.
std::string generate_dockerfile(int instructions) {
  std::string text =
      "# syntax=docker/dockerfile:1\nARG BASE=debian:12 VERSION=1.0\n";
  for (int i = 0; i < instructions; ++i) {
    const std::string n = std::to_string(i);
    // The remainder picks one of ten instruction shapes in a fixed cycle, so every block of ten
    // holds each shape once and the mix stays the same at any size.
    switch (i % 10) {
      case 0:
        text += "\n# stage " + n + "\nFROM ${BASE} AS stage" + n + "\n";
        break;
      // The RUN spans five physical lines joined by backslash continuations, with a comment line
      // inside the continuation, so the reader must handle both within one instruction.
      case 1:
        text +=
            "RUN --mount=type=cache,target=/var/cache/apt,sharing=locked \\\n"
            "    apt-get update && \\\n"
            "    # the tools\n"
            "    apt-get install -y --no-install-recommends curl "
            "ca-certificates git "
            "build-essential && \\\n"
            "    rm -rf /var/lib/apt/lists/*\n";
        break;
      case 2:
        // `--from=stage0` always names a stage that exists, because i = 0 opens stage0 before any
        // COPY is generated.
        text +=
            "COPY --from=stage0 --chown=app:app --chmod=0755 /src/bin/tool" +
            n + " /usr/local/bin/\n";
        break;
      case 3:
        text += "ENV APP_HOME=/srv/app" + n +
                " PATH=\"/srv/app/bin:${PATH}\" " +
                "GREETING='hello world' LANG=C.UTF-8\n";
        break;
      case 4:
        text += "LABEL org.opencontainers.image.title=\"service " + n +
                "\" org.opencontainers.image.version=\"${VERSION}\"\n";
        break;
      case 5:
        text += "WORKDIR /srv/app" + n + "\n";
        break;
      case 6:
        text += "EXPOSE 8080/tcp 9090/udp\n";
        break;
      case 7:
        // Exec form: a JSON array whose third element holds spaces and `&&`, which must stay
        // inside one string.
        text += "RUN [\"/bin/sh\", \"-c\", \"echo building " + n +
                " && make -j4 all\"]\n";
        break;
      case 8:
        text +=
            "HEALTHCHECK --interval=30s --timeout=5s --retries=3 "
            "CMD wget -q -O /dev/null localhost:8080/health || exit 1\n";
        break;
      default:
        text += "CMD [\"/usr/local/bin/tool" + n +
                "\", \"--serve\", \"--port=8080\"]\n";
        break;
    }
  }
  return text;
}

const std::string& dockerfile_text() {
  // The function-local static builds the text once, on first use, so generating it is never timed
  // and `--write-dockerfile` writes the same bytes the benchmarks read.
  static const std::string text = generate_dockerfile(50000);
  return text;
}

void BM_ReadDockerfile(benchmark::State& state) {
  const std::string& text = dockerfile_text();
  for (auto _ : state) {
    // A parse failure stops the benchmark with the reader's message instead of timing an error
    // path.
    auto parsed = df::Dockerfile::parse(text);
    if (!parsed) {
      state.SkipWithError(parsed.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(parsed);
  }
  // Bytes = iterations × input size, so the reported rate is input MB/s, comparable with the
  // throughput goal.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ReadDockerfile)->Unit(benchmark::kMillisecond);

// The syntax layer alone, to see where the time goes.
void BM_LexDockerfile(benchmark::State& state) {
  const std::string& text = dockerfile_text();
  for (auto _ : state) {
    // The lexer alone, with no error check, so its time can be subtracted from the full read.
    auto lexed = df::lex(text);
    benchmark::DoNotOptimize(lexed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_LexDockerfile)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Only exactly two arguments in this form write the file; anything else goes to the benchmark
  // library, which rejects unknown flags.
  if (argc == 3 && std::strcmp(argv[1], "--write-dockerfile") == 0) {
    std::FILE* out = std::fopen(argv[2], "wb");
    if (out == nullptr) {
      std::perror(argv[2]);
      return 1;
    }
    const std::string& text = dockerfile_text();
    const bool ok =
        std::fwrite(text.data(), 1, text.size(), out) == text.size();
    // Success needs every byte written and a successful fclose, since a buffered write can fail
    // only when the file is closed.
    return std::fclose(out) == 0 && ok ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
