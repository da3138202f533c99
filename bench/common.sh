# Shared by the benchmark scripts that time whole builds against buildah:
# a throw-away buildah storage with the local base images, timing, medians,
# emptying the layer cache, and a counting buildah.
#   source "$here/common.sh"   (needs $here and $build_dir set)

work=$(mktemp -d /tmp/orvane-bench-XXXXXX)
cleanup() { "$here/../tests/e2e/storage.sh" cleanup "$work/storage" || true; rm -rf "$work"; }
trap cleanup EXIT
"$here/../tests/e2e/storage.sh" setup "$work/storage" >/dev/null
export CONTAINERS_STORAGE_CONF="$work/storage/storage.conf" STORAGE_DRIVER=vfs BUILDAH_ISOLATION=chroot
ours=("$build_dir/orvane-build" build --no-tui)

# buildah's commit ends just after a whole second of the wall clock (the
# vfs driver's diff waits for it), so a build's time is its work plus the
# wait for the next second: up to a second more, by where in the second it
# started. Random starts made medians of 21 rounds move by 0.2 in ratio
# between runs. So round i of n starts at i/n of a second (plus a little
# at random within its slot), the same phase for every tool timed in that
# round: the rounds cover the second evenly, and the median measures the
# work plus half a second for each tool alike.
#   phase_round i n   (before the timed commands of round i)
phase_ns=""
phase_round() {
  local slot=$((1000000000 / $2))
  phase_ns=$(($1 * slot + (RANDOM * 32768 + RANDOM) % slot))
}

elapsed_ms() {  # command...
  local start end now wait
  if [[ -n "$phase_ns" ]]; then
    now=$(date +%s%N)
    wait=$(((phase_ns - now % 1000000000 + 1000000000) % 1000000000))
    sleep "$(printf '0.%09d' "$wait")"
  else
    sleep "$(printf '0.%03d' $((RANDOM % 1000)))"
  fi
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

# Over stratified rounds the mean estimates the time at a start anywhere in
# the second; the median jumps by a slot where the wait for the next second
# begins.
mean() { awk '{s += $1} END {printf "%.0f", s / NR}'; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

# Removes every cache entry (images that also carry another name only lose
# the cache name) and checks that none is left: a "cold" run must start
# with an empty cache. A failure stops the benchmark.
prune_cache() {
  "$build_dir/orvane-build" prune --all >/dev/null || { echo "pruning the cache failed" >&2; exit 1; }
  if buildah images --format '{{.Name}}' | grep -qx 'localhost/orvane-build-cache'; then
    echo "the cache is not empty after pruning" >&2
    exit 1
  fi
}

load() { awk '{print $1}' /proc/loadavg; }

# A buildah that records each subcommand and its wall time, found first by
# our discovery through HOME/.orvane/bin. Used only for counting runs, never
# for timed ones.
real_buildah=$(command -v buildah)
mkdir -p "$work/home/.orvane/bin"
cat >"$work/home/.orvane/bin/buildah" <<SHIM
#!/usr/bin/env bash
start=\$(date +%s%N)
"$real_buildah" "\$@"
rc=\$?
[[ "\${1:-}" == --version ]] || echo "\${1:-} \$start \$(date +%s%N)" >>"$work/calls.log"
exit \$rc
SHIM
chmod +x "$work/home/.orvane/bin/buildah"

# Runs one of our builds through the counting buildah and prints its
# buildah processes by subcommand (count, total ms), then how much of the
# build's wall time was spent outside them.
count_processes() {  # label, then our build's arguments
  local label=$1 start end wall
  shift
  : >"$work/calls.log"
  start=$(date +%s%N)
  HOME="$work/home" "${ours[@]}" "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  end=$(date +%s%N)
  wall=$(((end - start) / 1000000))
  echo "$label: $(wc -l <"$work/calls.log") buildah processes, wall ${wall} ms"
  awk -v wall="$wall" '{n[$1]++; t[$1] += ($3 - $2) / 1e6; all += ($3 - $2) / 1e6}
       END {for (k in n) printf "    %-8s %3d %7.0f ms\n", k, n[k], t[k];
            if (all <= wall) printf "    in buildah %.0f ms, outside it %.0f ms\n", all, wall - all;
            else printf "    in buildah %.0f ms summed over processes that overlapped (stages at once)\n", all}' \
    "$work/calls.log" | sort -k3 -n -r
}
