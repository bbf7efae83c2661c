#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs every command a docs page shows and compares its output with the page.

In a fenced block, a line "$ COMMAND" is run by bash and the lines up to the next "$ " line or
the end of the block are what it must print (standard output and standard error together, as a
terminal shows them). A line "..." (indented or not) stands for any number of lines; blank lines
that end an output only part it from the next command. Commands run in a scratch
directory that holds a copy of the page's base directory (the repository, or the one an
HTML comment "<!-- docs-run: DIR -->" names for the blocks after it), so that what they write
stays out of the source tree; the scratch directory's path is taken out of the output.

    run_docs.py --imagegate BIN --root REPO PAGE.md            check the page
    run_docs.py --imagegate BIN --root REPO --update PAGE.md   write what the commands print
"""
import argparse
import difflib
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

DIRECTIVE = re.compile(r"^<!--\s*docs-run:\s*(\S+)\s*-->\s*$")
MARKER = "\x1eimagegate-docs-command-ended\x1e"
CLOCK = "@2027-01-04 00:00:00"
# libfaketime preloaded directly: the faketime wrapper keeps a semaphore and shared memory named
# by its process id, which a wrapper that was killed leaves behind for a later one of the same id
# to fail on ("sem_open: File exists").
FAKETIME_LIBRARIES = glob.glob("/usr/lib/*/faketime/libfaketime.so.1")


class Example:
    def __init__(self, base, command, expected, first_line):
        self.base = base
        self.command = command
        self.expected = expected  # lines
        self.first_line = first_line  # index of the first expected line in the page
        self.actual = None


def examples_of(lines):
    """Every command with its expected output, grouped by fenced block."""
    blocks = []
    base = "."
    inside = False
    current = None
    block = []
    for number, line in enumerate(lines):
        directive = DIRECTIVE.match(line)
        if directive and not inside:
            base = directive.group(1)
            continue
        if line.startswith("```"):
            if inside and block:
                blocks.append(block)
            inside = not inside
            block = []
            current = None
            continue
        if not inside:
            continue
        if line.startswith("$ "):
            current = Example(base, line[2:], [], number + 1)
            block.append(current)
        elif current is not None:
            current.expected.append(line)
    return blocks


def scratch_for(root, base, scratches):
    """A copy of the base directory (builds and version control left out), made once per page."""
    if base not in scratches:
        directory = tempfile.mkdtemp(prefix="imagegate-docs-")
        source = os.path.join(root, base)
        for entry in os.listdir(source):
            if entry.startswith("build") or entry == ".git":
                continue
            copy = shutil.copytree if os.path.isdir(os.path.join(source, entry)) else shutil.copy2
            copy(os.path.join(source, entry), os.path.join(directory, entry))
        scratches[base] = directory
    return scratches[base]


def run_block(block, imagegate, root, scratches):
    """Runs a block's commands in one shell, so that `$?` and files carry from one to the next."""
    directory = scratch_for(root, block[0].base, scratches)
    script = []
    for example in block:
        # The marker is printed with the command's status kept, so that "echo $?" sees it.
        script.append("{ %s\n} 2>&1; __status=$?; printf '%s\\n'; (exit $__status)" % (example.command, MARKER))
    if not FAKETIME_LIBRARIES:
        sys.exit("libfaketime is not installed; scripts/bootstrap installs it (Debian package faketime)")
    environment = dict(os.environ, PATH=os.path.dirname(imagegate) + os.pathsep + os.environ["PATH"], LC_ALL="C.UTF-8",
                       TZ="UTC", LD_PRELOAD=FAKETIME_LIBRARIES[0], FAKETIME=CLOCK)
    # Standard output line-buffered, as on a terminal, so that it interleaves with standard error as
    # shown; the clock starts at a fixed moment, so that what status says of certificate dates
    # does not change with the day the page is checked.
    completed = subprocess.run(["stdbuf", "-oL", "bash", "-c", "\n".join(script)], cwd=directory, env=environment,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    text = completed.stdout.decode("utf-8", "replace").replace(directory + "/", "").replace(directory, ".")
    outputs = text.split(MARKER + "\n")
    for example, output in zip(block, outputs):
        example.actual = output.splitlines()
    for example in block[len(outputs):]:
        example.actual = ["(the shell stopped before this command)"]


def is_elision(line):
    return line.strip() == "..."


def shown(expected):
    """The expected lines without the blank lines that only part it from the next command."""
    end = len(expected)
    while end > 0 and expected[end - 1] == "":
        end -= 1
    return expected[:end]


def matches(expected, actual):
    pattern = "".join(r"(?:.*\n)*?" if is_elision(line) else re.escape(line) + r"\n" for line in shown(expected))
    return re.fullmatch(pattern, "".join(line + "\n" for line in actual)) is not None


def updated(expected, actual):
    """The actual output, keeping one elision where the page had it (as many lines before and after
    it) and the blank lines after the output; a page with several elisions needs a hand."""
    lines = shown(expected)
    separator = expected[len(lines):]
    cuts = [number for number, line in enumerate(lines) if is_elision(line)]
    if len(cuts) != 1:
        return actual + separator
    head, tail = cuts[0], len(lines) - cuts[0] - 1
    if head + tail >= len(actual):
        return actual + separator
    return actual[:head] + [lines[cuts[0]]] + (actual[len(actual) - tail:] if tail else []) + separator


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--imagegate", required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--update", action="store_true")
    parser.add_argument("pages", nargs="+")
    arguments = parser.parse_args()
    imagegate = os.path.abspath(arguments.imagegate)
    root = os.path.abspath(arguments.root)
    failed = 0
    for page in arguments.pages:
        with open(page, encoding="utf-8") as file:
            lines = file.read().split("\n")
        scratches = {}
        blocks = examples_of(lines)
        count = 0
        for block in blocks:
            run_block(block, imagegate, root, scratches)
            count += len(block)
        for block in reversed(blocks):
            for example in reversed(block):
                if matches(example.expected, example.actual):
                    continue
                if arguments.update:
                    start = example.first_line
                    lines[start:start + len(example.expected)] = updated(example.expected, example.actual)
                    continue
                failed += 1
                print("%s:%d: $ %s" % (page, example.first_line, example.command))
                sys.stdout.writelines(difflib.unified_diff([line + "\n" for line in example.expected],
                                                           [line + "\n" for line in example.actual],
                                                           "as the page shows", "as the command prints"))
                print()
        for directory in scratches.values():
            shutil.rmtree(directory)
        if arguments.update:
            with open(page, "w", encoding="utf-8") as file:
                file.write("\n".join(lines))
        print("%s: %d commands run" % (page, count))
        if count == 0:
            failed += 1
            print("%s: shows no command to run" % page)
    if failed:
        print("%d commands print something else than their page shows. Once the new output is known to be right, "
              "write it into the page with:\n  %s --imagegate %s --root %s --update PAGE.md"
              % (failed, sys.argv[0], arguments.imagegate, arguments.root))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
