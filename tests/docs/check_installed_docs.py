#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Installs the build into a scratch prefix, as the package does, and checks what a reader of
the installed docs meets: every relative link in the README and the pages leads to an installed
file, and every installed example scenario runs with the installed command and meets what it
expects (so the test files it names came along).

    check_installed_docs.py CMAKE BUILD_DIR
"""
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

LINK = re.compile(r"\]\(([^)#\s]+)(?:#[^)]*)?\)")


def main():
    cmake, build = sys.argv[1], sys.argv[2]
    prefix = tempfile.mkdtemp(prefix="imagegate-install-")
    problems = []
    try:
        subprocess.run([cmake, "--install", build, "--prefix", prefix], check=True, stdout=subprocess.DEVNULL)
        docs = os.path.join(prefix, "share", "doc", "imagegate")
        pages = glob.glob(os.path.join(docs, "*.md")) + glob.glob(os.path.join(docs, "docs", "*.md"))
        if not pages:
            problems.append("no docs installed under " + docs)
        for page in pages:
            with open(page, encoding="utf-8") as file:
                text = file.read()
            for target in LINK.findall(text):
                if "://" in target:
                    continue
                if not os.path.exists(os.path.join(os.path.dirname(page), target)):
                    problems.append("%s links to %s, which is not installed" % (os.path.relpath(page, docs), target))
        for name in ("copyright", "changelog.Debian.gz"):
            if not os.path.isfile(os.path.join(docs, name)):
                problems.append("no %s beside the docs" % name)
        if not os.path.isfile(os.path.join(prefix, "share", "man", "man1", "imagegate.1.gz")):
            problems.append("no gzipped man page")
        examples = glob.glob(os.path.join(docs, "examples", "*.json"))
        if not examples:
            problems.append("no example scenarios installed")
        for example in examples:
            run = subprocess.run([os.path.join(prefix, "bin", "imagegate"), "boot", example], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE)
            if run.returncode != 0:
                problems.append("the installed %s exits %d: %s" % (os.path.basename(example), run.returncode,
                                                                   run.stderr.decode().strip()))
    finally:
        shutil.rmtree(prefix)
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
