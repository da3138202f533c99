#!/usr/bin/env bash
# The demo: builds examples/hello into a real image with the real buildah.
# Everything happens in a buildah storage of its own under the build
# directory (never the machine's own storage), on a local base image made
# from busybox-static, so no network is needed. Run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=$(realpath "${1:-build}")
bin="$build_dir/orvane-build"
storage="$build_dir/demo-storage"

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

step "A storage of our own, with localhost/busybox built from busybox-static"
tests/e2e/storage.sh setup "$storage"
export CONTAINERS_STORAGE_CONF="$storage/storage.conf" STORAGE_DRIVER=vfs BUILDAH_ISOLATION=chroot
buildah images

step "orvane-build validate"
"$bin" validate examples/hello/Dockerfile
"$bin" validate examples/hello-yaml/KImagefile

step "orvane-build runtimes"
"$bin" runtimes

step "orvane-build build examples/hello -t localhost/hello:demo"
"$bin" build examples/hello -t localhost/hello:demo --no-tui

step "The image, and its command run in a container"
buildah images localhost/hello:demo
ctr=$(buildah from localhost/hello:demo)
buildah run "$ctr" -- cat /srv/message.txt
buildah rm "$ctr" >/dev/null

cat <<NOTE

The demo image lives in $storage. To look at it with buildah:
  export CONTAINERS_STORAGE_CONF=$storage/storage.conf STORAGE_DRIVER=vfs BUILDAH_ISOLATION=chroot
  buildah images; buildah inspect localhost/hello:demo
Remove it with: tests/e2e/storage.sh cleanup $storage
NOTE
