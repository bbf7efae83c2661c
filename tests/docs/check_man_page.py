#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks the built man page as a reader sees it in an 80-column terminal: the sections a
command's page carries, no line wider than the terminal, none of the option parser's type words,
and an exit status told for every subcommand.

    check_man_page.py imagegate.1
"""
import re
import subprocess
import sys

SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "SUBCOMMANDS", "EXIT STATUS", "FILES", "EXAMPLES", "SEE ALSO"]
JARGON = re.compile(r"\bTEXT\b|\bU?INT\b|\bREQUIRED\b|:FILE\b|:DIR\b|in \[\d|\bExcludes:|\bNeeds:")


def main():
    rendered = subprocess.run(["groff", "-man", "-Tutf8", "-rLL=80n", "-P-cbou", sys.argv[1]], stdout=subprocess.PIPE,
                              check=True).stdout.decode("utf-8")
    lines = rendered.splitlines()
    problems = []
    headings = [line for line in lines if re.fullmatch(r"[A-Z][A-Z ]+", line)]
    for section in SECTIONS:
        if section not in headings:
            problems.append("no %s section" % section)
    for number, line in enumerate(lines, 1):
        if len(line) > 80:
            problems.append("line %d is %d columns wide: %s" % (number, len(line), line))
        if JARGON.search(line):
            problems.append("line %d shows the option parser's type words: %s" % (number, line.strip()))
    # An option that takes one value per use says so, so that "--db a b" is not read as two inputs.
    joined = re.sub(r"\s+", " ", rendered)
    if "one per --db," not in joined:
        problems.append("--db does not say it takes one input per use")
    # Every subcommand's exit statuses are told, each under its name in bold.
    with open(sys.argv[1], encoding="utf-8") as file:
        source = file.read()
    subcommands = re.findall(r"(?m)^\.SS (\S+)$", source)
    exit_status = source.partition(".SH EXIT STATUS\n")[2].partition("\n.SH ")[0]
    if not subcommands:
        problems.append("no subcommand sections")
    for subcommand in subcommands:
        if not re.search(r'(?m)^\.BR? "?%s\b' % re.escape(subcommand), exit_status):
            problems.append("EXIT STATUS does not name %s" % subcommand)
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
