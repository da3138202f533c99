#!/usr/bin/env bash
# A cold build of one_of_three/: three independent builder stages (a RUN of
# about a second each) and a final stage that copies from only the second.
# First checks from our JSON events that only that builder's and the final
# stage's steps start (and from bud's output that it skips the other two as
# well), then times `orvane-build build --no-tui` with the layer cache on and
# empty, and with --no-cache, against `buildah bud --layers=false` with its
# default skipping of unused stages, alternating, in a throw-away buildah
# storage. Prints medians, the ratios (ours / bud; the goal is at most 1.0)
# and our buildah processes on a cold build.
#   bench/one_of_three_vs_bud.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build_dir=$(cd "${1:-$here/../build}" && pwd)
rounds=${2:-15}
context="$here/one_of_three"
source "$here/common.sh"

cd "$work"
prune_cache
"$build_dir/orvane-build" build --progress json -t bench-ours "$context" >"$work/events.json" 2>/dev/null ||
  { echo "failed: our build with --progress json" >&2; exit 1; }
# Stages are numbered among those the build needs, so the check is on the
# steps' instructions.
steps_run=$(sed -n 's/^{"event":"step",.*"instruction":"\(.*\)"}$/\1/p' "$work/events.json")
echo "our steps that ran: $(paste -sd ';' <<<"$steps_run")"
if [[ "$steps_run" != $'RUN sleep 1 && echo b > /b\nCOPY --from=b /b /b' ]]; then
  echo "expected only builder b's and the final stage's steps to run" >&2
  exit 1
fi
buildah bud --layers=false -t bench-bud "$context" >"$work/bud.log" 2>&1 ||
  { echo "failed: buildah bud" >&2; exit 1; }
if grep -q 'echo [ac] >' "$work/bud.log" || ! grep -q 'echo b >' "$work/bud.log"; then
  echo "buildah bud did not run builder b's RUN alone" >&2
  exit 1
fi
echo "buildah bud ran only builder b too"
buildah rmi bench-ours bench-bud >/dev/null 2>&1 || true

cached=()
uncached=()
bud=()
load_before=$(load)
for ((i = 0; i < rounds; i++)); do
  phase_round "$i" "$rounds"
  prune_cache
  cached+=("$(elapsed_ms "${ours[@]}" -t bench-ours "$context")")
  uncached+=("$(elapsed_ms "${ours[@]}" --no-cache -t bench-ours "$context")")
  bud+=("$(elapsed_ms buildah bud --layers=false -t bench-bud "$context")")
  buildah rmi bench-ours bench-bud >/dev/null 2>&1 || true
done

cached_median=$(printf '%s\n' "${cached[@]}" | median)
uncached_median=$(printf '%s\n' "${uncached[@]}" | median)
bud_median=$(printf '%s\n' "${bud[@]}" | median)
echo "rounds: $rounds, load average before/after: $load_before/$(load), processors: $(nproc)"
echo "orvane-build, cache on, empty: median ${cached_median} ms  (${cached[*]})"
echo "orvane-build --no-cache:       median ${uncached_median} ms  (${uncached[*]})"
echo "buildah bud --layers=false:    median ${bud_median} ms  (${bud[*]})"
echo "ratio ours/bud: cache on $(ratio "$cached_median" "$bud_median"), --no-cache $(ratio "$uncached_median" "$bud_median")"
echo
prune_cache
count_processes "cold build" -t bench-ours "$context"
count_processes "cold build, --no-cache" --no-cache -t bench-ours "$context"
