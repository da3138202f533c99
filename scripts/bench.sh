#!/usr/bin/env bash
# Runs every benchmark: the Google Benchmark programs, then the scripts that
# compare whole builds with buildah bud (they need root and buildah).
#   scripts/bench.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=$(realpath "${1:-build}")
for b in dockerfile_reader_bench executor_bench kimage_bench progress_bench; do
  echo "== $b"
  "$build_dir/bench/$b"
done
for s in bench/*.sh; do
  [[ -x $s ]] || continue  # helpers the scripts source
  echo "== $s"
  "$s" "$build_dir"
done
