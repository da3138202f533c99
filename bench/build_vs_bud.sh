#!/usr/bin/env bash
# Builds the same config-heavy Dockerfile with orvane-build and with
# `buildah bud --layers=false`, alternating, in a throw-away buildah storage,
# then prints the median wall time of each and their ratio (ours / bud), and
# where our time goes: buildah processes per subcommand with their time.
#   bench/build_vs_bud.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build_dir=$(cd "${1:-$here/../build}" && pwd)
rounds=${2:-7}
context="$here/config_heavy"

work=$(mktemp -d /tmp/orvane-bench-XXXXXX)
cleanup() { "$here/../tests/e2e/storage.sh" cleanup "$work/storage" || true; rm -rf "$work"; }
trap cleanup EXIT
"$here/../tests/e2e/storage.sh" setup "$work/storage" >/dev/null
export CONTAINERS_STORAGE_CONF="$work/storage/storage.conf" STORAGE_DRIVER=vfs BUILDAH_ISOLATION=chroot

# Our build: the real command when it builds, else the end-to-end driver.
probe=$("$build_dir/orvane-build" build --no-tui /nonexistent 2>&1 || true)
if [[ $probe != *"not available"* ]]; then
  ours=("$build_dir/orvane-build" build --no-tui)
else
  ours=("$build_dir/tests/e2e/orvane-e2e-driver")
fi

# A buildah that records each subcommand's wall time, found first by our
# discovery through HOME/.orvane/bin.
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

elapsed_ms() {  # command...
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1 || { echo "build failed: $*" >&2; exit 1; }
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

cd "$work"
ours_times=()
bud_times=()
for ((i = 0; i < rounds; i++)); do
  : >"$work/calls.log"
  ours_times+=("$(HOME="$work/home" elapsed_ms "${ours[@]}" -t bench-ours "$context")")
  cp "$work/calls.log" "$work/last-calls.log"
  bud_times+=("$(elapsed_ms buildah bud --layers=false -t bench-bud "$context")")
  buildah rmi bench-ours bench-bud >/dev/null 2>&1 || true
done

ours_median=$(printf '%s\n' "${ours_times[@]}" | median)
bud_median=$(printf '%s\n' "${bud_times[@]}" | median)
echo "rounds: $rounds"
echo "orvane-build (${ours[*]##*/}): median ${ours_median} ms  (${ours_times[*]})"
echo "buildah bud --layers=false: median ${bud_median} ms  (${bud_times[*]})"
awk -v a="$ours_median" -v b="$bud_median" 'BEGIN {printf "ratio ours/bud: %.2f\n", a / b}'
echo
echo "our buildah processes in the last round, by subcommand (count, total ms):"
awk '{n[$1]++; t[$1] += ($3 - $2) / 1e6; all += ($3 - $2) / 1e6; c++}
     END {for (k in n) printf "  %-10s %3d %8.0f\n", k, n[k], t[k];
          printf "  %-10s %3d %8.0f\n", "total", c, all}' "$work/last-calls.log" | sort -k3 -n -r
