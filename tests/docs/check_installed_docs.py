#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Installs the build into a scratch prefix, as the package does, and checks what a reader of
the installed docs meets: every relative link in the README and the pages leads to an installed
file, the README's commands and every installed example scenario run with the installed command
and meet what they expect (so the test files they name came along), and the installed flashable
driver runs the demo.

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
        command = os.path.join(prefix, "bin", "imagegate")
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
        driver = os.path.join(prefix, "lib", "imagegate", "imagegate.efi")
        if not os.path.isfile(driver):
            problems.append("no flashable driver at lib/imagegate/imagegate.efi")
        else:
            run = subprocess.run([command, "--driver", driver, "demo"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            if run.returncode != 0:
                problems.append("the demo with the installed driver exits %d: %s" % (run.returncode,
                                                                                    run.stderr.decode().strip()))
        # The README's first example runs from the installed docs folder as it does in the checkout.
        run = subprocess.run([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "run_docs.py"),
                              "--imagegate", command, "--root", docs, os.path.join(docs, "README.md")],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if run.returncode != 0:
            problems.append("the installed README's examples do not run from its folder:\n" + run.stdout.decode().strip())
        examples = glob.glob(os.path.join(docs, "examples", "*.json"))
        if not examples:
            problems.append("no example scenarios installed")
        for example in examples:
            run = subprocess.run([command, "boot", example], stdout=subprocess.DEVNULL,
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
