#!/bin/sh
# SPDX-License-Identifier: MIT
# The maximum resident set of `imagegate digest` and `imagegate verify -j 1` on an image of 4 MiB
# and one of GIB GiB, against sha256sum of the same files. Each image is a small unsigned EFI
# application whose file is extended with a hole up to its size: the hole is data after the
# sections, which the Authenticode digest hashes, and it costs no disk. Reading it fills the page
# cache with as many bytes, which the kernel gives back as it needs them; the figure is the
# process's own, as top, cgroup limits and the OOM killer count it.
#
#   bench/resident_set.sh [IMAGEGATE] [GIB]
#
# Defaults: build/imagegate, 5 GiB. Needs clang, lld-link and GNU time (/usr/bin/time), whose own
# few pages are what a child forked from a larger process would add to the figure.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
IMAGEGATE=${1:-$ROOT/build/imagegate}
GIB=${2:-5}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
. "$ROOT/bench/bench_images.sh"

# max_rss_kib STATUS COMMAND...: the command's maximum resident set in KiB; it must exit with STATUS.
max_rss_kib() {
  expected=$1
  shift
  status=0
  /usr/bin/time -f %M -o "$WORK/rss" "$@" >/dev/null 2>&1 || status=$?
  if [ "$status" -ne "$expected" ]; then
    echo "exit status $status, not $expected: $*" >&2
    exit 1
  fi
  tail -n 1 "$WORK/rss"
}

make_image "$WORK/small.efi" 4096
for size in 4M "${GIB}G"; do
  cp "$WORK/small.efi" "$WORK/image-$size.efi"
  truncate -s "$size" "$WORK/image-$size.efi"
done

printf '%-12s %18s %18s %18s\n' image "digest" "verify -j 1" "sha256sum"
for size in 4M "${GIB}G"; do
  image="$WORK/image-$size.efi"
  digest=$(max_rss_kib 0 "$IMAGEGATE" digest "$image")
  verify=$(max_rss_kib 1 "$IMAGEGATE" verify -j 1 "$image")
  sha=$(max_rss_kib 0 sha256sum "$image")
  printf '%-12s %14s KiB %14s KiB %14s KiB\n' "${size}iB" "$digest" "$verify" "$sha"
  rm -f "$image"
done
