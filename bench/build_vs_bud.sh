#!/usr/bin/env bash
# A first build of the config-heavy Dockerfile (1 RUN, 30 ENV/LABEL/EXPOSE
# lines, 2 COPY, CMD): `orvane-build build --no-tui` with the layer cache on
# and empty against `buildah bud --layers=false`, alternating, in a
# throw-away buildah storage. Prints the median and mean wall time of each,
# their ratios (ours / bud; the goal is at most 0.90), and our buildah
# processes.
#   bench/build_vs_bud.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build_dir=$(cd "${1:-$here/../build}" && pwd)
rounds=${2:-42}
context="$here/config_heavy"
source "$here/common.sh"

cd "$work"
ours_times=()
bud_times=()
load_before=$(load)
for ((i = 0; i < rounds; i++)); do
  phase_round "$i" "$rounds"
  prune_cache
  ours_times+=("$(elapsed_ms "${ours[@]}" -t bench-ours "$context")")
  bud_times+=("$(elapsed_ms buildah bud --layers=false -t bench-bud "$context")")
  buildah rmi bench-ours bench-bud >/dev/null 2>&1 || true
done

ours_median=$(printf '%s\n' "${ours_times[@]}" | median)
bud_median=$(printf '%s\n' "${bud_times[@]}" | median)
echo "rounds: $rounds, load average before/after: $load_before/$(load), processors: $(nproc)"
echo "orvane-build, first build:  median ${ours_median} ms  (${ours_times[*]})"
echo "buildah bud --layers=false: median ${bud_median} ms  (${bud_times[*]})"
echo "ratio ours/bud: $(ratio "$ours_median" "$bud_median")"
ours_mean=$(printf '%s\n' "${ours_times[@]}" | mean)
bud_mean=$(printf '%s\n' "${bud_times[@]}" | mean)
echo "means: ours ${ours_mean} ms, bud ${bud_mean} ms, ratio $(ratio "$ours_mean" "$bud_mean")"
echo
prune_cache
count_processes "first build" -t bench-ours "$context"
count_processes "rebuild" -t bench-ours "$context"
