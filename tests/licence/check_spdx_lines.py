#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Lists every source file and script under ROOT that does not carry the licence line
"SPDX-License-Identifier: MIT" as its first line (its second, after a "#!" line), and fails
when there is one.

    check_spdx_lines.py ROOT
"""
import os
import sys

LINE = "SPDX-License-Identifier: MIT"

# What is checked, and with which comment marker; data (JSON, docs, fixtures, corpora, fuzz
# dictionaries, mutant tables) is not.
MARKER_BY_EXTENSION = {".cpp": "//", ".hpp": "//", ".cmake": "#", ".py": "#", ".sh": "#"}
MARKER_BY_NAME = {"CMakeLists.txt": "#", "Makefile": "#"}
SCRIPT_MARKER = "#"  # any other file that starts with "#!"
DATA_FOLDERS = ("fuzz/corpus", "tests/fixtures")


def skipped_folder(relative):
    """The build directories beside the sources (as .gitignore has them), git's own and the data."""
    top = relative.split("/", 1)[0]
    return top == ".git" or (top.startswith("build") and "/" not in relative) or relative in DATA_FOLDERS


def marker_of(path, head):
    name = os.path.basename(path)
    if name in MARKER_BY_NAME:
        return MARKER_BY_NAME[name]
    extension = os.path.splitext(name)[1]
    if extension in MARKER_BY_EXTENSION:
        return MARKER_BY_EXTENSION[extension]
    return SCRIPT_MARKER if head.startswith(b"#!") else None


def lacks_line(path):
    with open(path, "rb") as file:
        head = file.read(512)
    marker = marker_of(path, head)
    if marker is None:
        return False
    lines = head.split(b"\n")
    first = 1 if head.startswith(b"#!") else 0
    return len(lines) <= first or lines[first].rstrip(b"\r") != (marker + " " + LINE).encode()


def missing(root):
    found = []
    for directory, folders, files in os.walk(root):
        relative = os.path.relpath(directory, root)
        folders[:] = sorted(f for f in folders
                            if not skipped_folder(f if relative == "." else relative + "/" + f))
        for name in sorted(files):
            path = os.path.join(directory, name)
            if os.path.isfile(path) and not os.path.islink(path) and lacks_line(path):
                found.append(os.path.relpath(path, root))
    return found


def main():
    found = missing(sys.argv[1])
    for path in found:
        print("%s: no \"%s\" line at its top" % (path, LINE))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
