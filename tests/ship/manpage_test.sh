#!/usr/bin/env bash
# The generated manual page passes man's own checkers and shows what the
# grammar and the README give it.
#   manpage_test.sh PAGE
set -euo pipefail
page=$1
status=0
lint=$(mandoc -T lint -W warning "$page" 2>&1) || status=$?
if [[ $status -ne 0 || -n $lint ]]; then
  echo "mandoc -T lint:"
  echo "$lint"
  exit 1
fi
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
if [[ -n $warnings ]]; then
  echo "man --warnings:"
  echo "$warnings"
  exit 1
fi
text=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$page" 2>/dev/null | col -b)
for expected in "LAYER CACHE" "PIPELINES" "EXIT STATUS" "--no-cache" \
                "--fail-fast" "completion" "schema" "localhost/orvane-build-cache"; do
  if [[ $text != *"$expected"* ]]; then
    echo "manual page lacks: $expected"
    exit 1
  fi
done
echo "manual page: no warnings"
