#!/bin/sh
# SPDX-License-Identifier: MIT
# The two costs of `imagegate verify -j 1`, each against the least work the same bytes need, in one
# run: the fixed cost of an image (COUNT small signed images, each distinct, of SMALL_KB KiB) and
# the streaming cost (one signed image of LARGE_MIB MiB) against `openssl dgst -sha256` of the
# same files; and unsigned images, which are refused and whose record carries their SHA-512
# digest, against `openssl dgst -sha512` of the same files. `imagegate digest` of the small signed
# images is the floor of the first row: the same process start, reads and hashing, no driver.
# Each time is the median of RUNS runs (default 5), the two commands of a row run in turn; the
# machine's load average is printed before and after, as a busy machine widens the spread.
#
#   bench/image_cost.sh [IMAGEGATE] [COUNT] [SMALL_KB] [LARGE_MIB]
#
# Defaults: build/imagegate, 400 images of 56 KiB, one of 64 MiB. Needs clang, lld-link,
# sbsigntool and openssl.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
IMAGEGATE=${1:-$ROOT/build/imagegate}
COUNT=${2:-400}
SMALL_KB=${3:-56}
LARGE_MIB=${4:-64}
RUNS=${RUNS:-5}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
. "$ROOT/bench/bench_images.sh"

echo "making $COUNT small images of $SMALL_KB KiB and one of $LARGE_MIB MiB in $WORK"
mkdir -p "$WORK/small-signed" "$WORK/small-unsigned" "$WORK/large"
make_image "$WORK/small.efi" $((SMALL_KB * 1024 - 4096))
variants "$WORK/small.efi" "$WORK/small-unsigned" "$COUNT"
for image in "$WORK"/small-unsigned/*.efi; do sign_image "$image" "$WORK/small-signed/$(basename "$image")"; done
make_image "$WORK/large/unsigned.efi" $((LARGE_MIB * 1024 * 1024))
sign_image "$WORK/large/unsigned.efi" "$WORK/large/signed.efi"

VERIFY="verify -j 1 --db $PKI/root.der"
# (name, imagegate's exit status, imagegate's arguments, the baseline command). The digest row is
# the floor of the first: the same process start, reads, hashing and output, with no driver.
printf '%s\n' \
  "small signed (fixed cost)|0|$VERIFY $WORK/small-signed|openssl dgst -sha256 $WORK/small-signed/*.efi" \
  "small signed, digest only|0|digest $WORK/small-signed/*.efi|openssl dgst -sha256 $WORK/small-signed/*.efi" \
  "large signed (streaming cost)|0|$VERIFY $WORK/large/signed.efi|openssl dgst -sha256 $WORK/large/signed.efi" \
  "small unsigned, refused|1|$VERIFY $WORK/small-unsigned|openssl dgst -sha512 $WORK/small-unsigned/*.efi" \
  "large unsigned, refused|1|$VERIFY $WORK/large/unsigned.efi|openssl dgst -sha512 $WORK/large/unsigned.efi" \
  > "$WORK/rows"

echo "load average before: $(load)"
printf '\n%-32s %12s %12s %12s %8s   %s\n' "images (median of $RUNS)" "imagegate" "baseline" "per image" "ratio" "baseline"
while IFS='|' read -r name status arguments baseline; do
  # The files the baseline names, after the shell has expanded its pattern.
  files=$(sh -c 'echo $#' sh $(echo "$baseline" | cut -d' ' -f4-))
  times=$(paired_ms "$status" "'$IMAGEGATE' $arguments" "$baseline")
  t_imagegate=${times% *}
  t_baseline=${times#* }
  per=$(awk -v a="$t_imagegate" -v b="$t_baseline" -v n="$files" 'BEGIN { if (n == 1) print "-"; else printf "%.3f", (a - b) / n }')
  printf '%-32s %9s ms %9s ms %12s %8s   %s\n' "$name" "$t_imagegate" "$t_baseline" "$per" \
    "$(ratio "$t_imagegate" "$t_baseline")" "$(echo "$baseline" | cut -d' ' -f1-3)"
done < "$WORK/rows"
echo
echo "load average after: $(load)"
echo "per image: (imagegate - baseline) / images in ms, what imagegate adds to each image's hashing"
