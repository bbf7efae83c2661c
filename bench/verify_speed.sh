#!/bin/sh
# Times `imagegate verify` over a directory of signed images (256 MiB by default), with 1, 2, 4, ...
# worker processes up to the online cores, against the least work the driver must do on the same
# files, one sha256sum pass, and against the signing tools' own checks, osslsigncode verify and
# sbverify, in one run; prints each time with its ratio to sha256sum and how many times faster
# than osslsigncode verify it is.
#
#   bench/verify_speed.sh [IMAGEGATE] [COUNT] [MIB]
#
# IMAGEGATE defaults to build/imagegate; COUNT images of MIB MiB each (default 64 x 4). Each image
# is a small EFI application carrying MIB MiB of random data, built with clang and lld-link, and
# signed by sbsign with the test PKI's code-signing leaf (and its intermediate). Every command is
# run RUNS times (default 3) and its fastest run is kept. Needs clang, lld-link, sbsigntool and
# osslsigncode.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
IMAGEGATE=${1:-$ROOT/build/imagegate}
COUNT=${2:-64}
MIB=${3:-4}
RUNS=${RUNS:-3}
PKI="$ROOT/tests/fixtures/pki"

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/images"

cat > "$WORK/image.c" <<'EOF'
// The payload is read, so the linker keeps its section.
extern const unsigned char payload[];
__asm__(".section .payload,\"dr\"\n.globl payload\npayload:\n.incbin \"payload.bin\"\n.text\n");
unsigned long long efi_main(void* image, void* system) {
  (void)system;
  return payload[(unsigned long long)image & 0xFF];
}
EOF

echo "making $COUNT signed images of $MIB MiB each in $WORK/images"
i=1
while [ "$i" -le "$COUNT" ]; do
  head -c "$((MIB * 1024 * 1024))" /dev/urandom > "$WORK/payload.bin"
  (cd "$WORK" && clang --target=x86_64-unknown-windows-msvc -ffreestanding -O2 -c image.c -o image.obj &&
    lld-link /subsystem:efi_application /entry:efi_main /nodefaultlib /out:image.efi image.obj)
  sbsign --key "$PKI/leaf.key" --cert "$PKI/leaf.crt" --addcert "$PKI/inter.crt" \
    --output "$WORK/images/image-$i.efi" "$WORK/image.efi" 2>/dev/null
  i=$((i + 1))
done
TOTAL=$(du -cb "$WORK"/images/*.efi | tail -1 | cut -f1)
echo "total $((TOTAL / 1024 / 1024)) MiB in $COUNT files"

# The fastest of RUNS runs of a command, in milliseconds; the command must succeed.
fastest() {
  best=
  run=1
  while [ "$run" -le "$RUNS" ]; do
    start=$(date +%s%N)
    if ! sh -c "$1" >/dev/null 2>&1; then
      echo "failed: $1" >&2
      exit 1
    fi
    end=$(date +%s%N)
    took=$(((end - start) / 1000000))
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

ratio() {  # a / b with two decimals
  awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "-"; else printf "%.2f", a / b }'
}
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
