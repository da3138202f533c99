#!/usr/bin/env bash
# `cmake --install` under a prefix and DESTDIR lays out the program, its
# manual page, completions and schemas there, and writes nowhere else.
#   install_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=/opt/orvane-test
DESTDIR=$work/dest cmake --install "$build" --prefix "$prefix" >"$work/log" 2>&1 || {
  cat "$work/log"
  exit 1
}
expected="bin/orvane-build
share/bash-completion/completions/orvane-build
share/fish/vendor_completions.d/orvane-build.fish
share/man/man1/orvane-build.1
share/orvane-build/kimagefile.schema.json
share/orvane-build/pipeline.schema.json
share/zsh/site-functions/_orvane-build"
actual=$(cd "$work/dest$prefix" && find . -type f | sed 's|^\./||' | sort)
if [[ $actual != "$expected" ]]; then
  echo "installed files:"
  echo "$actual"
  exit 1
fi
outside=$(cd "$work/dest" && find . -type f -not -path ".$prefix/*")
if [[ -n $outside ]]; then
  echo "written outside the prefix: $outside"
  exit 1
fi
[[ ! -e $prefix ]] || { echo "written to $prefix without DESTDIR"; exit 1; }
"$work/dest$prefix/bin/orvane-build" --version | head -1 | grep -q '^orvane-build ' || exit 1
echo "install: the prefix holds exactly the expected files"
