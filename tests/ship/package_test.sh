#!/usr/bin/env bash
# Makes the Debian package from the build, checks its control data and
# contents, installs it into a throwaway root with dpkg, runs the program
# from there and removes the package again.
#   package_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack --config CPackConfig.cmake -B "$work/out" >"$work/cpack.log" 2>&1) || {
  cat "$work/cpack.log"
  exit 1
}
deb=$(find "$work/out" -maxdepth 1 -name 'orvane-build_*_amd64.deb' -print -quit)
if [[ -z $deb ]]; then
  echo "no orvane-build_<version>_amd64.deb in $(ls "$work/out")"
  exit 1
fi

fail() {
  echo "FAIL: $*"
  exit 1
}
info=$(dpkg-deb --info "$deb")
depends=$(dpkg-deb --field "$deb" Depends)
[[ $depends == *buildah* ]] || fail "Depends lacks buildah: $depends"
# Computed from the program's shared libraries.
[[ $depends == *libc6* ]] || fail "Depends lacks the shared libraries: $depends"
[[ $depends == *libyaml-cpp* ]] || fail "Depends lacks libyaml-cpp: $depends"
recommends=$(dpkg-deb --field "$deb" Recommends)
[[ $recommends == *slurm-client* ]] || fail "Recommends lacks slurm-client: $recommends"
[[ $info == *"Description: container-image builder"* ]] || fail "no description: $info"

contents=$(dpkg-deb --contents "$deb" | awk '{print $6}')
for path in ./usr/bin/orvane-build \
            ./usr/share/man/man1/orvane-build.1 \
            ./usr/share/bash-completion/completions/orvane-build \
            ./usr/share/zsh/vendor-completions/_orvane-build \
            ./usr/share/fish/vendor_completions.d/orvane-build.fish \
            ./usr/share/orvane-build/kimagefile.schema.json \
            ./usr/share/orvane-build/pipeline.schema.json; do
  grep -qxF "$path" <<<"$contents" || fail "package lacks $path"
done
if grep -v '^\./usr/' <<<"$contents" | grep -qv '^\./$'; then
  fail "files outside /usr: $(grep -v '^\./usr/' <<<"$contents")"
fi

# A throwaway root: dpkg only needs its database files there. Dependencies
# are those of this machine, so they are not checked in the empty root.
root=$work/root
mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
dpkg --root="$root" --force-depends --force-not-root --log=/dev/null \
  -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; exit 1; }
version=$("$root/usr/bin/orvane-build" --version)
[[ $version == "orvane-build $(dpkg-deb --field "$deb" Version)"* ]] ||
  fail "--version from the package said: $version"
[[ $version == *"buildah: "* ]] || fail "--version names no buildah: $version"
dpkg --root="$root" --force-depends --force-not-root --log=/dev/null \
  -r orvane-build >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; exit 1; }
[[ ! -e $root/usr/bin/orvane-build ]] || fail "removing the package left the program"
echo "package: $(basename "$deb") installs, runs and is removed"
