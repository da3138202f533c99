#!/usr/bin/env bash
# The demo: validates the example Dockerfiles with the freshly built binary.
set -euo pipefail
build_dir=${1:-build}
bin="$build_dir/orvane-build"
for f in examples/*/Dockerfile; do
  "$bin" validate "$f"
done
