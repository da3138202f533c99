#!/usr/bin/env bash
# A rebuild with nothing changed of a three-stage Dockerfile (a slow RUN,
# COPY from the context, COPY --from): `orvane-build build --no-tui` against
# a second `buildah bud --layers`, both with their caches filled by one
# build first, alternating, in a throw-away buildah storage. Prints the
# median wall time of each, their ratio (ours / bud; the goal is at most
# 0.2) and our buildah processes, which must include no `run`.
#   bench/rebuild_vs_bud_layers.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build_dir=$(cd "${1:-$here/../build}" && pwd)
rounds=${2:-9}
context="$here/three_stage"
source "$here/common.sh"

cd "$work"
first_ours=$(elapsed_ms "${ours[@]}" -t bench-ours "$context")
first_bud=$(elapsed_ms buildah bud --layers -t bench-bud "$context")
ours_times=()
bud_times=()
load_before=$(load)
for ((i = 0; i < rounds; i++)); do
  phase_round "$i" "$rounds"
  ours_times+=("$(elapsed_ms "${ours[@]}" -t bench-ours "$context")")
  bud_times+=("$(elapsed_ms buildah bud --layers -t bench-bud "$context")")
done

ours_median=$(printf '%s\n' "${ours_times[@]}" | median)
bud_median=$(printf '%s\n' "${bud_times[@]}" | median)
echo "rounds: $rounds, load average before/after: $load_before/$(load), processors: $(nproc)"
echo "first builds: orvane-build ${first_ours} ms, buildah bud --layers ${first_bud} ms"
echo "orvane-build, rebuild:       median ${ours_median} ms  (${ours_times[*]})"
echo "buildah bud --layers, again: median ${bud_median} ms  (${bud_times[*]})"
echo "ratio ours/bud: $(ratio "$ours_median" "$bud_median")"
echo
count_processes "rebuild" -t bench-ours "$context"
if grep -q '^run ' "$work/calls.log"; then
  echo "a RUN step ran in the rebuild" >&2
  exit 1
fi
prune_cache
buildah rmi bench-ours >/dev/null 2>&1 || true
count_processes "first build" -t bench-ours "$context"
