#!/usr/bin/env bash
# A build step that prints 200,000 lines, built by `buildah bud --layers=false`,
# by `orvane-build build --no-tui` and by `orvane-build build --tui` inside a
# tmux pane, alternating, in a throw-away buildah storage. Prints the median
# wall and CPU (user+system, children included) time of each, and our ratios
# to bud. The display's own CPU time is what stays after buildah's share.
#   bench/display_vs_bud.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build_dir=$(cd "${1:-$here/../build}" && pwd)
rounds=${2:-5}
context="$here/many_lines"
bin="$build_dir/orvane-build"

work=$(mktemp -d /tmp/orvane-bench-XXXXXX)
cleanup() {
  tmux -S "$work/tmux.sock" kill-server 2>/dev/null || true
  "$here/../tests/e2e/storage.sh" cleanup "$work/storage" || true
  rm -rf "$work"
}
trap cleanup EXIT
"$here/../tests/e2e/storage.sh" setup "$work/storage" >/dev/null
export CONTAINERS_STORAGE_CONF="$work/storage/storage.conf" STORAGE_DRIVER=vfs BUILDAH_ISOLATION=chroot

# "wall_ms cpu_ms" of a command, children included.
measure() {
  /usr/bin/env time -f '%e %U %S' -o "$work/time" "$@" >/dev/null 2>&1 ||
    { echo "failed: $*" >&2; exit 1; }
  awk '{printf "%d %d\n", $1 * 1000, ($2 + $3) * 1000}' "$work/time"
}

# The full-screen build in a 120x40 tmux pane; returns when it has ended.
measure_tui() {
  rm -f "$work/done"
  cat >"$work/tui.sh" <<SH
export CONTAINERS_STORAGE_CONF=$CONTAINERS_STORAGE_CONF STORAGE_DRIVER=vfs BUILDAH_ISOLATION=chroot
/usr/bin/env time -f '%e %U %S' -o "$work/time" "$bin" build --tui --no-cache -t bench-tui "$context" >/dev/null 2>&1
touch "$work/done"
SH
  tmux -S "$work/tmux.sock" -f /dev/null new-session -d -x 120 -y 40 "sh $work/tui.sh"
  # Quit the display once the build has ended: it waits for q.
  until tmux -S "$work/tmux.sock" capture-pane -p 2>/dev/null | grep -q "Press 'q' to exit"; do
    sleep 0.1
  done
  tmux -S "$work/tmux.sock" send-keys q
  until [[ -f "$work/done" ]]; do sleep 0.05; done
  tmux -S "$work/tmux.sock" kill-server 2>/dev/null || true
  awk '{printf "%d %d\n", $1 * 1000, ($2 + $3) * 1000}' "$work/time"
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

: >"$work/bud" ; : >"$work/plain" ; : >"$work/tui"
for ((i = 0; i < rounds; i++)); do
  measure buildah bud --layers=false -t bench-bud "$context" >>"$work/bud"
  measure "$bin" build --no-tui --no-cache -t bench-plain "$context" >>"$work/plain"
  measure_tui >>"$work/tui"
  buildah rmi bench-bud bench-plain bench-tui >/dev/null 2>&1 || true
done

report() {  # name file
  local wall cpu
  wall=$(cut -d' ' -f1 "$2" | median)
  cpu=$(cut -d' ' -f2 "$2" | median)
  printf '%-22s wall %6s ms   cpu %6s ms\n' "$1" "$wall" "$cpu"
  echo "$wall $cpu" >"$2.median"
}
echo "200,000 output lines, $rounds rounds, load average: $(cut -d' ' -f1-3 /proc/loadavg)"
report "buildah bud" "$work/bud"
report "orvane-build --no-tui" "$work/plain"
report "orvane-build --tui" "$work/tui"
read -r bud_wall bud_cpu <"$work/bud.median"
for mode in plain tui; do
  read -r wall cpu <"$work/$mode.median"
  awk -v m="$mode" -v w="$wall" -v c="$cpu" -v bw="$bud_wall" -v bc="$bud_cpu" \
    'BEGIN {printf "%-5s / bud: wall %.2fx, cpu %.2fx (cpu beyond bud %+d ms)\n", m, w / bw, c / bc, c - bc}'
done
