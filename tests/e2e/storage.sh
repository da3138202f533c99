#!/usr/bin/env bash
# The isolated buildah storage of the end-to-end tests.
#   storage.sh setup DIR    fresh storage in DIR with the local base images
#   storage.sh cleanup DIR  removes every container and image, then DIR
# Base images are made from the busybox-static binary; no network is used.
set -euo pipefail
action=$1
dir=$2

export CONTAINERS_STORAGE_CONF="$dir/storage.conf"
export STORAGE_DRIVER=vfs
export BUILDAH_ISOLATION=chroot

cleanup() {
  if [[ -f "$dir/storage.conf" ]]; then
    buildah rm --all >/dev/null 2>&1 || true
    buildah rmi --all --force >/dev/null 2>&1 || true
  fi
  rm -rf "$dir"
}

base_image() {  # name, then buildah config options
  local name=$1
  shift
  local ctr mnt
  ctr=$(buildah from scratch)
  mnt=$(buildah mount "$ctr")
  mkdir -p "$mnt/bin" "$mnt/etc" "$mnt/tmp" "$mnt/srv"
  chmod 1777 "$mnt/tmp"
  cp "$busybox" "$mnt/bin/busybox"
  for applet in $("$busybox" --list); do
    [[ $applet == busybox ]] || ln -s busybox "$mnt/bin/$applet"
  done
  printf 'root:x:0:0:root:/root:/bin/sh\napp:x:1000:1000:app:/home/app:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/false\n' >"$mnt/etc/passwd"
  printf 'root:x:0:\napp:x:1000:\nnogroup:x:65534:\n' >"$mnt/etc/group"
  buildah umount "$ctr" >/dev/null
  if [[ $# -gt 0 ]]; then
    buildah config "$@" "$ctr"
  fi
  buildah commit --quiet "$ctr" "$name" >/dev/null
  buildah rm "$ctr" >/dev/null
}

case "$action" in
  setup)
    busybox=/bin/busybox  # from busybox-static: no libraries needed
    if [[ ! -x $busybox ]]; then
      echo "storage.sh: $busybox missing (Debian package busybox-static)" >&2
      exit 1
    fi
    cleanup
    mkdir -p "$dir/root" "$dir/run"
    cat >"$dir/storage.conf" <<CONF
[storage]
driver = "vfs"
graphroot = "$dir/root"
runroot = "$dir/run"
CONF
    path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
    base_image localhost/busybox --env "PATH=$path"
    base_image localhost/busybox-nopath
    base_image localhost/busybox-srv --env "PATH=$path" --workingdir /srv --env HOME=/root
    # Another platform's base, as a build without network can only have it
    # (its programs are the host's, so only its label is foreign).
    base_image localhost/busybox-arm64 --env "PATH=$path" --os linux --arch arm64
    # A short name as buildah stores it (localhost/myorg/base:1.2).
    buildah tag localhost/busybox myorg/base:1.2
    ;;
  cleanup)
    cleanup
    ;;
  *)
    echo "usage: storage.sh setup|cleanup DIR" >&2
    exit 2
    ;;
esac
