#!/usr/bin/env bash
# A first build of a RUN-heavy Dockerfile with the layer cache on (and
# empty) against the same build with --no-cache, alternating, in a
# throw-away buildah storage: what making cache entries costs. Prints the
# median wall time of each and their ratio (cache on / off; the goal is at
# most 1.1), and the buildah processes of both.
#   bench/run_heavy_cache.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build_dir=$(cd "${1:-$here/../build}" && pwd)
rounds=${2:-9}
context="$here/run_heavy"
source "$here/common.sh"

cd "$work"
on_times=()
off_times=()
load_before=$(load)
for ((i = 0; i < rounds; i++)); do
  phase_round "$i" "$rounds"
  prune_cache
  on_times+=("$(elapsed_ms "${ours[@]}" -t bench-on "$context")")
  off_times+=("$(elapsed_ms "${ours[@]}" --no-cache -t bench-off "$context")")
  buildah rmi bench-on bench-off >/dev/null 2>&1 || true
done

on_median=$(printf '%s\n' "${on_times[@]}" | median)
off_median=$(printf '%s\n' "${off_times[@]}" | median)
echo "rounds: $rounds, load average before/after: $load_before/$(load), processors: $(nproc)"
echo "cache on, first build: median ${on_median} ms  (${on_times[*]})"
echo "--no-cache:            median ${off_median} ms  (${off_times[*]})"
echo "ratio on/off: $(ratio "$on_median" "$off_median")"
echo
prune_cache
count_processes "cache on, first build" -t bench-on "$context"
count_processes "cache on, rebuild" -t bench-on "$context"
count_processes "--no-cache" --no-cache -t bench-off "$context"
