#!/bin/sh
# SPDX-License-Identifier: MIT
# Times `imagegate verify` over a directory of signed images (256 MiB by default), with 1, 2, 4, ...
# worker processes up to the online cores, against the least work the driver must do on the same
# files, one sha256sum pass, and against the signing tools' own checks, osslsigncode verify and
# sbverify, in one run; prints each time with its ratio to sha256sum and how many times faster
# than osslsigncode verify it is.
#
#   bench/verify_speed.sh [IMAGEGATE] [COUNT] [MIB]
#
# IMAGEGATE defaults to build/imagegate; COUNT images of MIB MiB each (default 64 x 4), or with
# SIZES_KB set, one image of each size it lists in KiB (for example the sizes of the binaries of
# an ESP). Each image is a small EFI application carrying that much random data, built with clang
# and lld-link, and signed by sbsign with the test PKI's code-signing leaf (and its
# intermediate). Every command is run RUNS times (default 3) and its fastest run is kept. Needs
# clang, lld-link, sbsigntool and osslsigncode.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
IMAGEGATE=${1:-$ROOT/build/imagegate}
COUNT=${2:-64}
MIB=${3:-4}
RUNS=${RUNS:-3}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/images"
. "$ROOT/bench/bench_images.sh"

if [ -z "${SIZES_KB:-}" ]; then
  SIZES_KB=$(i=0; while [ "$i" -lt "$COUNT" ]; do echo $((MIB * 1024)); i=$((i + 1)); done)
fi
echo "making signed images of $(echo $SIZES_KB | tr ' ' '\n' | sort -un | tr '\n' ' ')KiB in $WORK/images"
i=1
for kb in $SIZES_KB; do
  make_image "$WORK/image.efi" $((kb * 1024))
  sign_image "$WORK/image.efi" "$WORK/images/image-$i.efi"
  i=$((i + 1))
done
TOTAL=$(du -cb "$WORK"/images/*.efi | tail -1 | cut -f1)
echo "total $((TOTAL / 1024)) KiB in $((i - 1)) files"

# The fastest of RUNS runs of a command, in milliseconds; the command must succeed.
fastest() {
  best=
  run=1
  while [ "$run" -le "$RUNS" ]; do
    us=$(run_us 0 "$1") || exit 1
    took=$((us / 1000))
    if [ -z "$best" ] || [ "$took" -lt "$best" ]; then best=$took; fi
    run=$((run + 1))
  done
  echo "$best"
}

IMAGES="$WORK/images"
CORES=$(nproc)
JOBS=""
j=1
while [ "$j" -lt "$CORES" ]; do
  JOBS="$JOBS $j"
  j=$((j * 2))
done
JOBS="$JOBS $CORES"
# imagegate must allow every image: a refusal (exit 1) would time a different path.
for j in $JOBS; do
  eval "T_IMAGEGATE_$j=\$(fastest \"'\$IMAGEGATE' verify -j $j --db '\$PKI/root.der' '\$IMAGES'\")"
done
T_SHA256=$(fastest "sha256sum '$IMAGES'/*.efi")
T_OSSL=$(fastest "for f in '$IMAGES'/*.efi; do osslsigncode verify -CAfile '$PKI/root.crt' -in \"\$f\" || exit 1; done")
T_SBVERIFY=$(fastest "for f in '$IMAGES'/*.efi; do sbverify --cert '$PKI/root.crt' \"\$f\" || exit 1; done")

row() {  # name milliseconds
  printf '%-44s %8d ms %10s %14s %8s MiB/s\n' "$1" "$2" "$(ratio "$2" "$T_SHA256")" "$(ratio "$T_OSSL" "$2")" \
    "$(awk -v t="$2" -v s="$TOTAL" 'BEGIN { if (t == 0) print "-"; else printf "%.0f", s / 1048576 / (t / 1000) }')"
}

echo
printf '%-44s %11s %10s %14s %14s\n' "command (fastest of $RUNS)" "time" "/sha256sum" "osslsigncode/" "throughput"
for j in $JOBS; do
  eval "t=\$T_IMAGEGATE_$j"
  row "imagegate verify -j $j" "$t"
done
row "sha256sum" "$T_SHA256"
row "osslsigncode verify (a process per file)" "$T_OSSL"
row "sbverify (a process per file)" "$T_SBVERIFY"
