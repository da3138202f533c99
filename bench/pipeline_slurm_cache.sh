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
# Where each run's time went, per job, from the log lines: the wait from
# submission (or from the end of its dependency) to the job's first line,
# the build itself, and the rest of the job (pulling bases, pushing,
# storage set-up and removal, the submitter noticing the state file).
breakdown() {  # log file
  python3 - "$1" <<'PY'
import re, sys
from datetime import datetime
def ts(text):
    return datetime.strptime(text[:26], "%Y-%m-%dT%H:%M:%S.%f")
submitted, first, built, done, deps = {}, {}, {}, {}, {}
for line in open(sys.argv[1], errors="replace"):
    m = re.match(r"(\S+Z) +INFO \[(\w+)\] Submitted", line)
    if m: submitted[m[2]] = ts(m[1])
    m = re.match(r"(\S+Z) +INFO \[(\w+)\] Build succeeded", line)
    if m: done[m[2]] = ts(m[1])
    m = re.match(r"\[(\w+)\] (\S+Z) ", line)
    if m and m[1] not in first: first[m[1]] = ts(m[2])
    m = re.search(r"^\[(\w+)\] .*Build completed in (\d+)ms", line)
    if m: built[m[1]] = int(m[2])
for name in sorted(first):
    ready = submitted[name]
    if name.startswith("app"):
        ready = max(ready, done.get("base" + name[3:], ready))
    wait = (first[name] - ready).total_seconds() * 1000
    rest = (done[name] - first[name]).total_seconds() * 1000 - built.get(name, 0)
    print(f"    {name:6} start wait {wait:6.0f} ms, build {built.get(name, 0):6d} ms, pulls/pushes/rest {rest:6.0f} ms")
PY
}
echo "cold run, per job:"
breakdown "$work/cold.log"
echo "second run, per job:"
breakdown "$work/warm.log"
echo "  second run: $(grep -c 'pulled from the registry cache' "$work/warm.log" || true) cache entries pulled, $(grep -cF '[cached]' "$work/warm.log" || true) steps cached"
