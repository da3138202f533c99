#!/usr/bin/env bash
# An eight-image pipeline (two waves: four independent images, four built
# on them) run as Slurm jobs on a throw-away single-node cluster, each job
# in a fresh storage of its own: a cold run, then a second run with
# --cache-from the registry the first one filled with --cache-to. Prints
# both wall times, their ratio, and where the time of the second run went
# (from the jobs' own log lines).
#   bench/pipeline_slurm_cache.sh [BUILD_DIR] [BUSY_BYTES]
# BUSY_BYTES (default 300000000) is what one step of each image hashes,
# about a second of processor time.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build_dir=$(cd "${1:-$here/../build}" && pwd)
busy_bytes=${2:-300000000}

source "$here/common.sh"

cluster="$work/cluster"
registry_pid=
stop_all() {
  [[ -n $registry_pid ]] && kill "$registry_pid" 2>/dev/null || true
  "$here/../tests/e2e/slurm_cluster.sh" stop "$cluster" >/dev/null 2>&1 || true
  cleanup
}
trap stop_all EXIT
if ! started=$("$here/../tests/e2e/slurm_cluster.sh" start "$cluster" 2>"$work/cluster.err"); then
  echo "skipped: the Slurm daemons cannot start here: $(cat "$work/cluster.err")"
  exit 0
fi
export "$started"

# The loopback registry, known to buildah as plain HTTP through a
# registries.conf of our own.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/registry.yml" <<CONF
version: 0.1
log:
  level: error
storage:
  filesystem:
    rootdirectory: $work/registry
http:
  addr: 127.0.0.1:$port
CONF
/usr/bin/docker-registry serve "$work/registry.yml" >"$work/registry.log" 2>&1 &
registry_pid=$!
registry=127.0.0.1:$port
printf '[[registry]]\nlocation = "%s"\ninsecure = true\n' "$registry" >"$work/registries.conf"
export CONTAINERS_REGISTRIES_CONF="$work/registries.conf"
for _ in $(seq 100); do
  buildah push --quiet localhost/busybox "docker://$registry/bench/busybox:1" 2>/dev/null && break
  sleep 0.1
done

mkdir -p "$work/p"
{
  echo "registry: $registry"
  echo "scheduler: {type: slurm}"
  echo "images:"
  for i in 1 2 3 4; do
    for kind in base app; do
      name=$kind$i
      mkdir -p "$work/p/$name/files"
      for f in $(seq 1 10); do
        head -c 4096 /dev/urandom | base64 >"$work/p/$name/files/f$f.txt"
      done
      from="FROM $registry/bench/busybox:1"
      [[ $kind == app ]] && from="FROM localhost/bench-slurm/base$i:1"
      cat >"$work/p/$name/Dockerfile" <<DOCKERFILE
$from
COPY files/ /srv/$name/
RUN cat /srv/$name/*.txt | md5sum > /srv/$name.md5
RUN head -c $busy_bytes /dev/zero | md5sum > /srv/$name.work
ENV IMAGE=$name
DOCKERFILE
      printf '  %s:\n    file: %s/Dockerfile\n    context: %s\n    tags: [localhost/bench-slurm/%s:1]\n' \
        "$name" "$name" "$name" "$name"
      [[ $kind == app ]] && printf '    depends_on: [base%s]\n' "$i"
    done
  done
} >"$work/p/KPipeline.yaml"

run() {  # log file, then pipeline options
  local log=$1 start end
  shift
  start=$(date +%s%N)
  NO_COLOR=1 "$build_dir/orvane-build" pipeline -f "$work/p/KPipeline.yaml" "$@" >"$log" 2>&1 ||
    { echo "failed: $*" >&2; tail -n 30 "$log" >&2; exit 1; }
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}

cache="$registry/bench/cache"
cold=$(run "$work/cold.log" --cache-to "$cache")
warm=$(run "$work/warm.log" --cache-from "$cache")
echo "images: 8 in 2 waves, busy bytes: $busy_bytes, processors: $(nproc)"
echo "cold run (--cache-to):     ${cold} ms"
echo "second run (--cache-from): ${warm} ms"
echo "ratio second/cold: $(ratio "$warm" "$cold")"
# Where the second run's time went, from the jobs' log lines.
for phase in "Pulling" "Pushing" "Pulled cache entry" "[cached]"; do
  echo "  lines with '$phase': $(grep -cF "$phase" "$work/warm.log" || true)"
done
