#!/usr/bin/env bash
# Runs the bash completion that `orvane-build completion bash` prints on
# partial command lines and checks the words offered.
#   completion_test.sh ORVANE_BUILD
set -euo pipefail
bin=$1
. /usr/share/bash-completion/bash_completion
eval "$("$bin" completion bash)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/ctx" "$work/ctx2"
touch "$work/Dockerfile" "$work/KImagefile.yaml"
cd "$work"

failures=0
# complete LINE: the words offered for LINE (the last word is completed).
complete_line() {
  local line=$1
  read -ra COMP_WORDS <<<"$line"
  if [[ $line == *" " ]]; then
    COMP_WORDS+=("")
  fi
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMPREPLY=()
  _orvane_build
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}
check() {
  local line=$1 expected=$2 got
  got=$(complete_line "$line")
  if [[ $got != "$expected" ]]; then
    echo "FAIL: '$line' offered '$got', expected '$expected'"
    failures=$((failures + 1))
  fi
}
# contains LINE WORD...: every WORD is among those offered.
contains() {
  local line=$1 got word
  shift
  got=" $(complete_line "$line") "
  for word in "$@"; do
    if [[ $got != *" $word "* ]]; then
      echo "FAIL: '$line' offered '$got', missing '$word'"
      failures=$((failures + 1))
    fi
  done
}

check "orvane-build b" "build"
check "orvane-build pi" "pipeline"
check "orvane-build pr" "prune"
contains "orvane-build " build pipeline runtimes validate completion schema --help --version
check "orvane-build build --for" "--format"
check "orvane-build build --format " "docker oci"
check "orvane-build build --format=d" "docker"
check "orvane-build build --runtime py" "python312 python313"
check "orvane-build completion " "bash fish zsh"
check "orvane-build pipeline --scheduler " "local slurm"
check "orvane-build schema " "kimagefile pipeline"
check "orvane-build build -f K" "KImagefile.yaml"
check "orvane-build build ct" "ctx ctx2"
check "orvane-build build -t " ""
contains "orvane-build pipeline --" --file --set --push --only --no-tui --help
contains "orvane-build validate " Dockerfile KImagefile.yaml ctx

if [[ $failures -gt 0 ]]; then
  exit 1
fi
echo "completion: all lines complete as expected"
