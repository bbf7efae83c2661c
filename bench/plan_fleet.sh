#!/bin/sh
# SPDX-License-Identifier: MIT
# The cost of `imagegate plan` over 1, 100 and 1,000 machines made from 20 distinct variable
# states over Debian's signed boot chain (shim, grub, MokManager and, when given, a signed kernel),
# with Microsoft's KEK, db and dbx updates: wall time and maximum resident set of each run. The
# machines are hard links of the 20 states (`cp -al`), as identical machines of a fleet share
# their bytes: the work grows with the distinct states and files, not with the machines.
#
#   bench/plan_fleet.sh [IMAGEGATE] [KERNEL_DIR]
#
# Defaults: build/imagegate, no kernel (scripts/fetch-debian-boot-fixtures --kernel DIR fetches
# one). Needs GNU time (/usr/bin/time) and python3.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
IMAGEGATE=${1:-$ROOT/build/imagegate}
KERNEL_DIR=${2:-}
FIXTURES="$ROOT/tests/fixtures"
UPDATES="$FIXTURES/microsoft/updates"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
SECURITY_DATABASE=d719b2cb-3d3a-4596-a3bc-dad00e67656f

# The 20 states: oem-2011, each with a dbx of its own (state N holds N SHA-256 entries that match
# no image), and the kernel on the ESP when there is one.
mkdir -p "$WORK/states"
for state in $(seq 0 19); do
  folder="$WORK/states/$state"
  cp -a "$FIXTURES/fleet/oem-2011" "$folder"
  if [ -n "$KERNEL_DIR" ]; then cp "$KERNEL_DIR/vmlinuz" "$folder/esp/0/EFI/debian/vmlinuz.efi"; fi
  python3 - "$folder/efivars/dbx-$SECURITY_DATABASE" "$state" <<'PY'
import hashlib, struct, sys
path, count = sys.argv[1], int(sys.argv[2])
sha256 = bytes.fromhex("2616c4c14c509240aca941f936934328")  # EFI_CERT_SHA256_GUID
owner = bytes.fromhex("11111111222233334444555555555555")
entries = b"".join(owner + hashlib.sha256(b"state %d entry %d" % (count, i)).digest() for i in range(count))
lists = sha256 + struct.pack("<III", 28 + len(entries), 0, 48) + entries if count else b""
open(path, "wb").write(struct.pack("<I", 0x27) + lists)
PY
done

machines() {  # count: DIR/fleet-COUNT holding COUNT machines, hard links of the states in turn
  fleet="$WORK/fleet-$1"
  mkdir -p "$fleet"
  for machine in $(seq 1 "$1"); do cp -al "$WORK/states/$((machine % 20))" "$fleet/machine-$machine"; done
}

printf '%9s %10s %14s\n' machines "wall (s)" "max RSS (KiB)"
for count in 1 100 1000; do
  machines "$count"
  status=0
  /usr/bin/time -f '%e %M' -o "$WORK/time" "$IMAGEGATE" plan --machines "$WORK/fleet-$count"/*/ \
    --update "$UPDATES/KEKUpdate_Microsoft_PK3d8660c0.bin:KEK" --update "$UPDATES/DBUpdate2024.bin:db" \
    --update "$UPDATES/DBXUpdate.bin:dbx" > "$WORK/out" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    echo "imagegate plan over $count machines: exit status $status, not 0" >&2
    tail -5 "$WORK/out" >&2
    exit 1
  fi
  read -r wall rss < "$WORK/time"
  printf '%9s %10s %14s\n' "$count" "$wall" "$rss"
done
