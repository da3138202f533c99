#!/usr/bin/env bash
# CPU time of the full-screen display for a 200,000-line build step, on a
# real terminal (a tmux pane of 120x40), lines streamed over about 10 s and
# as fast as possible.
#   bench/tui_in_tmux.sh BUILD_DIR
set -euo pipefail
driver="$(cd "${1:?build dir}" && pwd)/bench/progress_display_driver"
work=$(mktemp -d)
sock="$work/tmux.sock"
trap 'tmux -S "$sock" kill-server 2>/dev/null || true; rm -rf "$work"' EXIT

screen() { tmux -S "$sock" capture-pane -p -t bench; }
wait_for() {
  for _ in $(seq 1 1200); do
    if screen | grep -q "$1"; then return 0; fi
    sleep 0.05
  done
  echo "timed out waiting for: $1" >&2
  return 1
}

run() {  # lines rate
  rm -f "$work/result"
  tmux -S "$sock" -f /dev/null new-session -d -x 120 -y 40 -s bench \
    "'$driver' $1 $2 2> '$work/result'; echo finished; exec cat"
  wait_for "Build complete!"
  tmux -S "$sock" send-keys -t bench q
  wait_for "finished"
  local pace="$2 lines/s"
  [[ "$2" == 0 ]] && pace="full speed"
  echo "$1 lines, $pace: $(cat "$work/result")"
  tmux -S "$sock" kill-server
}

run 200000 20000
run 200000 0
