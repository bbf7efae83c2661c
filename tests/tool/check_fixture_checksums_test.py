#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs check_fixture_checksums.py over a small folder, whole and with one fault at a time, and
checks that it passes the whole one and names each fault."""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_fixture_checksums.py")
FILES = {"a.efi": b"MZ one", "updates/b.bin": b"two"}


def write(root, files):
    for name, data in files.items():
        os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
        with open(os.path.join(root, name), "wb") as file:
            file.write(data)


def main():
    sums = "".join("%s  %s\n" % (hashlib.sha256(data).hexdigest(), name) for name, data in sorted(FILES.items()))
    # Each fault, and the line the check must print for it (None: it must pass).
    cases = [
        ("whole", {}, None),
        ("a byte changed", {"a.efi": b"MZ onE"}, "a.efi: SHA-256 "),
        ("a file missing", {"updates/b.bin": None}, "updates/b.bin: listed, missing"),
        ("a file not listed", {"updates/c.bin": b"three"}, "updates/c.bin: not in SHA256SUMS"),
        ("no SHA256SUMS", {"SHA256SUMS": None}, "no readable SHA256SUMS"),
        ("an empty SHA256SUMS", {"SHA256SUMS": b""}, "SHA256SUMS lists no file"),
    ]
    failures = []
    for name, change, expected in cases:
        root = tempfile.mkdtemp(prefix="checksums-")
        try:
            write(root, dict(FILES, **{"README.md": b"# not listed\n", "SHA256SUMS": sums.encode()}))
            for path, data in change.items():
                if data is None:
                    os.remove(os.path.join(root, path))
                else:
                    write(root, {path: data})
            run = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
            if expected is None and (run.returncode != 0 or run.stdout):
                failures.append("%s: exit %d, printed %r" % (name, run.returncode, run.stdout))
            if expected is not None and (run.returncode != 1 or expected not in run.stdout):
                failures.append("%s: exit %d, printed %r, expected %r" % (name, run.returncode, run.stdout, expected))
        finally:
            shutil.rmtree(root)
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
