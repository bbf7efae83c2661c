#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks that the files of each FOLDER are those its SHA256SUMS lists (sha256sum's format, paths
relative to the folder): each listed file is there with that digest, and every other file under
the folder but SHA256SUMS and README.md is listed. Names every file that differs and fails.

    check_fixture_checksums.py FOLDER...
"""
import hashlib
import os
import sys

UNLISTED = ("SHA256SUMS", "README.md")


def problems_of(folder):
    listed = {}
    try:
        with open(os.path.join(folder, "SHA256SUMS"), encoding="utf-8") as sums:
            for line in sums:
                digest, name = line.rstrip("\n").split("  ", 1)
                listed[name] = digest
    except (OSError, ValueError) as error:
        return ["%s: no readable SHA256SUMS (%s)" % (folder, error)]
    problems = []
    if not listed:
        problems.append("%s: SHA256SUMS lists no file" % folder)
    for name, digest in sorted(listed.items()):
        try:
            with open(os.path.join(folder, name), "rb") as file:
                actual = hashlib.sha256(file.read()).hexdigest()
        except OSError:
            problems.append("%s/%s: listed, missing" % (folder, name))
            continue
        if actual != digest:
            problems.append("%s/%s: SHA-256 %s, SHA256SUMS says %s" % (folder, name, actual, digest))
    for directory, _, files in os.walk(folder):
        for name in files:
            relative = os.path.relpath(os.path.join(directory, name), folder)
            if relative not in listed and relative not in UNLISTED:
                problems.append("%s/%s: not in SHA256SUMS" % (folder, relative))
    return problems


def main():
    problems = [problem for folder in sys.argv[1:] for problem in problems_of(folder)]
    for problem in problems:
        print(problem)
    return 1 if problems or len(sys.argv) < 2 else 0


if __name__ == "__main__":
    sys.exit(main())
