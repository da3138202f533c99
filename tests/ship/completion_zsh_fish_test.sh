#!/usr/bin/env bash
# The zsh script parses and registers itself with compinit; fish, which can
# complete a command line outside a terminal, offers the expected words.
#   completion_zsh_fish_test.sh ORVANE_BUILD
set -euo pipefail
bin=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bin" completion zsh >"$work/_orvane-build"
"$bin" completion fish >"$work/orvane-build.fish"

zsh -n "$work/_orvane-build"
registered=$(cd "$work" && HOME=$work zsh -f -c "fpath=($work \$fpath); autoload -Uz compinit; compinit -u -d $work/zcompdump; print -r -- \${_comps[orvane-build]}")
if [[ $registered != "_orvane-build" ]]; then
  echo "zsh: orvane-build completes with '$registered', expected _orvane-build"
  exit 1
fi

failures=0
check() {
  local line=$1 expected=$2 got
  got=$(cd "$work" && HOME=$work fish --no-config -c "source $work/orvane-build.fish; complete -C '$line'" |
        cut -f1 | sort | tr '\n' ' ' | sed 's/ $//')
  if [[ $got != "$expected" ]]; then
    echo "fish: '$line' offered '$got', expected '$expected'"
    failures=$((failures + 1))
  fi
}
check "orvane-build b" "build"
check "orvane-build build --format " "docker oci"
check "orvane-build build --runtime py" "python312 python313"
check "orvane-build schema " "kimagefile pipeline"
check "orvane-build pipeline --scheduler " "local slurm"
check "orvane-build validate --js" "--json"
[[ $failures -eq 0 ]] || exit 1
echo "completion: zsh script loads, fish completes as expected"
