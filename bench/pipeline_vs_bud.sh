#!/usr/bin/env bash
# Four independent images: built as one pipeline wave by orvane-build (the
# four builds at once) and one after another by `buildah bud
# --layers=false`, alternating, in a throw-away buildah storage. Prints the
# median wall time of each and their ratio (pipeline / sequential bud).
#   bench/pipeline_vs_bud.sh [BUILD_DIR] [ROUNDS] [BUSY_BYTES]
# BUSY_BYTES (default 300000000) is what one step of each image hashes, about
# a second of processor time; 0 leaves that step out, so that buildah's own
# work (and its storage lock, which commits take in turn) dominates.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build_dir=$(cd "${1:-$here/../build}" && pwd)
rounds=${2:-5}
busy_bytes=${3:-300000000}
images=(alpha beta gamma delta)

source "$here/common.sh"

# Each image: a base, some files from the context, steps that run commands
# (one of them busy for about a second of processor time, as compiling or
# installing would be), and configuration.
{
  echo "images:"
  for name in "${images[@]}"; do
    mkdir -p "$work/$name/files"
    for i in $(seq 1 20); do
      head -c 4096 /dev/urandom | base64 >"$work/$name/files/f$i.txt"
    done
    cat >"$work/$name/Dockerfile" <<DOCKERFILE
FROM localhost/busybox
ARG NAME=$name
WORKDIR /srv/\$NAME
COPY files/ ./files/
RUN cat files/*.txt | md5sum > checksum && ls files | wc -l > count
RUN for i in \$(seq 1 200); do echo "\$NAME line \$i"; done > lines.txt
$( ((busy_bytes > 0)) && echo "RUN head -c $busy_bytes /dev/zero | md5sum > work.md5")
ENV APP=\$NAME MODE=bench
LABEL bench.image=\$NAME
EXPOSE 8080
CMD ["cat", "checksum"]
DOCKERFILE
    printf '  %s:\n    file: %s/Dockerfile\n    context: %s\n    tags: [localhost/bench-pipeline/%s:1]\n' \
      "$name" "$name" "$name" "$name"
  done
} >"$work/KPipeline.yaml"


sequential_bud() {
  for name in "${images[@]}"; do
    buildah bud --layers=false -t "localhost/bench-bud/$name:1" "$work/$name"
  done
}

cd "$work"
pipeline_times=()
bud_times=()
for ((i = 0; i < rounds; i++)); do
  phase_round "$i" "$rounds"
  prune_cache  # every round a first build
  pipeline_times+=("$(elapsed_ms "$build_dir/orvane-build" pipeline -f "$work/KPipeline.yaml")")
  bud_times+=("$(elapsed_ms sequential_bud)")
  for name in "${images[@]}"; do
    buildah rmi "localhost/bench-pipeline/$name:1" "localhost/bench-bud/$name:1" >/dev/null 2>&1 || true
  done
done

pipeline_median=$(printf '%s\n' "${pipeline_times[@]}" | median)
bud_median=$(printf '%s\n' "${bud_times[@]}" | median)
echo "rounds: $rounds, images: ${#images[@]}, busy bytes: $busy_bytes, processors: $(nproc)"
echo "orvane-build pipeline (one wave): median ${pipeline_median} ms  (${pipeline_times[*]})"
echo "buildah bud one after another:    median ${bud_median} ms  (${bud_times[*]})"
echo "ratio pipeline/sequential: $(ratio "$pipeline_median" "$bud_median")"
