#!/usr/bin/env bash
# A cold build of stages/: two independent builder stages (a RUN of about a
# second each), a stage nothing uses, and a final stage copying from both.
# `orvane-build build --no-tui`, with the layer cache on and empty, with
# --no-cache, and with --no-cache --jobs 1 (the stages one after another),
# against `buildah bud --layers=false`, alternating, in a throw-away buildah
# storage. Prints medians, the ratios (ours / bud) and
# our buildah processes on a cold and a warm build.
#   bench/stages_vs_bud.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build_dir=$(cd "${1:-$here/../build}" && pwd)
rounds=${2:-15}
context="$here/stages"
source "$here/common.sh"

cd "$work"
cached=()
uncached=()
sequential=()
bud=()
load_before=$(load)
for ((i = 0; i < rounds; i++)); do
  phase_round "$i" "$rounds"
  prune_cache
  cached+=("$(elapsed_ms "${ours[@]}" -t bench-ours "$context")")
  uncached+=("$(elapsed_ms "${ours[@]}" --no-cache -t bench-ours "$context")")
  sequential+=("$(elapsed_ms "${ours[@]}" --no-cache --jobs 1 -t bench-ours "$context")")
  bud+=("$(elapsed_ms buildah bud --layers=false -t bench-bud "$context")")
  buildah rmi bench-ours bench-bud >/dev/null 2>&1 || true
done

cached_median=$(printf '%s\n' "${cached[@]}" | median)
uncached_median=$(printf '%s\n' "${uncached[@]}" | median)
sequential_median=$(printf '%s\n' "${sequential[@]}" | median)
bud_median=$(printf '%s\n' "${bud[@]}" | median)
echo "rounds: $rounds, load average before/after: $load_before/$(load), processors: $(nproc)"
echo "orvane-build, cache on, empty: median ${cached_median} ms  (${cached[*]})"
echo "orvane-build --no-cache:       median ${uncached_median} ms  (${uncached[*]})"
echo "  the same with --jobs 1:      median ${sequential_median} ms  (${sequential[*]})"
echo "buildah bud --layers=false:    median ${bud_median} ms  (${bud[*]})"
echo "ratio ours/bud: cache on $(ratio "$cached_median" "$bud_median"), --no-cache $(ratio "$uncached_median" "$bud_median"), --no-cache --jobs 1 $(ratio "$sequential_median" "$bud_median")"
echo
prune_cache
count_processes "cold build" -t bench-ours "$context"
count_processes "warm build" -t bench-ours "$context"
count_processes "cold build, --no-cache" --no-cache -t bench-ours "$context"
