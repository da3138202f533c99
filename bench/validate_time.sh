#!/usr/bin/env bash
# Times `orvane-build validate` of the generated 50,000-instruction
# Dockerfile (goal: under 0.1 s). Use a Release build:
#   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build-release
#   bench/validate_time.sh build-release [runs]
set -euo pipefail
build_dir=${1:-build}
runs=${2:-21}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build_dir/bench/dockerfile_reader_bench" --write-dockerfile "$work/Dockerfile"
echo "file: $(wc -c <"$work/Dockerfile") bytes"
times=()
for _ in $(seq "$runs"); do
  start=$(date +%s%N)
  "$build_dir/orvane-build" validate "$work/Dockerfile" >/dev/null
  end=$(date +%s%N)
  times+=($(((end - start) / 1000)))
done
sorted=$(printf '%s\n' "${times[@]}" | sort -n)
median=$(echo "$sorted" | sed -n "$(((runs + 1) / 2))p")
best=$(echo "$sorted" | head -n1)
echo "validate: median $((median / 1000)).$(printf '%03d' $((median % 1000))) ms, best $((best / 1000)).$(printf '%03d' $((best % 1000))) ms over $runs runs"
