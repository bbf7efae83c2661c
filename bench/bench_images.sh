# SPDX-License-Identifier: MIT
# Sourced by the timing scripts: makes test images and times commands. Needs clang, lld-link and
# sbsigntool; ROOT and WORK must be set.
PKI="$ROOT/tests/fixtures/pki"

# make_image OUT BYTES [SEED]: an unsigned EFI application carrying BYTES of random data. A SEED
# makes each image's bytes differ from the others' while keeping their size.
make_image() {
  (
    cd "$WORK"
    [ -f image.c ] || cat > image.c <<'SOURCE'
// The payload is read, so the linker keeps its section.
extern const unsigned char payload[];
__asm__(".section .payload,\"dr\"\n.globl payload\npayload:\n.incbin \"payload.bin\"\n.text\n");
unsigned long long efi_main(void* image, void* system) {
  (void)system;
  return payload[(unsigned long long)image & 0xFF];
}
SOURCE
    head -c "$2" /dev/urandom > payload.bin
    clang --target=x86_64-unknown-windows-msvc -ffreestanding -O2 -c image.c -o image.obj
    lld-link /subsystem:efi_application /entry:efi_main /nodefaultlib /out:"$1" image.obj
  )
}

# sign_image IN OUT: signed by sbsign with the test PKI's code-signing leaf and its intermediate.
sign_image() {
  sbsign --key "$PKI/leaf.key" --cert "$PKI/leaf.crt" --addcert "$PKI/inter.crt" --output "$2" "$1" 2>/dev/null
}

# variants IN DIR COUNT: COUNT copies of an image made by make_image in DIR, each with 8 bytes in
# the middle of its payload set to its number, so that no two have the same digest.
variants() {
  size=$(wc -c < "$1")
  i=1
  while [ "$i" -le "$3" ]; do
    cp "$1" "$2/image-$i.efi"
    printf '%08d' "$i" | dd of="$2/image-$i.efi" bs=1 seek=$((size / 2)) conv=notrunc 2>/dev/null
    i=$((i + 1))
  done
}

# run_us STATUS COMMAND: how long one run of a shell command took, in microseconds; it must exit
# with STATUS.
run_us() {
  start=$(date +%s%N)
  status=0
  sh -c "$2" </dev/null >/dev/null 2>&1 || status=$?
  end=$(date +%s%N)
  if [ "$status" -ne "$1" ]; then
    echo "exit status $status, not $1: $2" >&2
    exit 1
  fi
  echo $(((end - start) / 1000))
}

median_ms() {  # of the microsecond figures on standard input
  sort -n | awk '{ t[NR] = $1 } END { printf "%.1f", t[int((NR + 1) / 2)] / 1000 }'
}

# paired_ms STATUS_A COMMAND_A COMMAND_B: the median times of RUNS runs of each, run in turn
# (A B A B ...) so that a drift in the machine's speed reaches both alike; "A_MS B_MS".
paired_ms() {
  : > "$WORK/a.times"
  : > "$WORK/b.times"
  run=1
  while [ "$run" -le "$RUNS" ]; do
    run_us "$1" "$2" >> "$WORK/a.times"
    run_us 0 "$3" >> "$WORK/b.times"
    run=$((run + 1))
  done
  echo "$(median_ms < "$WORK/a.times") $(median_ms < "$WORK/b.times")"
}

ratio() {  # a / b with two decimals
  awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "-"; else printf "%.2f", a / b }'
}

load() { cut -d' ' -f1-3 /proc/loadavg; }
