#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks that the command, its man page and the README agree on which subcommands take
--driver: the usage error names them; each of them gets past that error and every other
subcommand meets it; the man page's synopsis and the README's --driver line name the same.

    check_driver_subcommands.py IMAGEGATE MAN_PAGE README
"""
import re
import subprocess
import sys

# What gets each subcommand past its own usage errors to the check of --driver, and keeps roms
# from reading this machine's PCI devices.
ARGUMENTS = {"verify": ["/no/such"], "boot": ["/no/such.json"], "impact": ["--update", "/no/such"], "plan": ["--machines", "/no/such", "--update", "/no/such:dbx"],
             "devpath": ["7fff0400"], "digest": ["/no/such"], "db": ["/no/such"], "blockers": ["/no/such"],
             "roms": ["--sysfs", "/no/such/sysfs"],
             "apply": ["--efivars", "/no/such", "--update", "/no/such", "--out", "/no/such"],
             "collect": ["--out", "/no/such/out"]}
REFUSAL = re.compile(r"--driver: only the subcommands that run the driver take it: ([a-z, ]+) ")


def refusal_of(binary, subcommand):
    """The subcommands the usage error names when SUBCOMMAND is given --driver, or None."""
    run = subprocess.run([binary, "--driver", "/no/such/imagegate.efi", subcommand, *ARGUMENTS.get(subcommand, [])], stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
    found = REFUSAL.search(run.stderr.decode("utf-8"))
    return found.group(1).split(", ") if found else None


def main():
    binary, man_page, readme = sys.argv[1:4]
    problems = []
    help_text = subprocess.run([binary, "--help"], stdout=subprocess.PIPE, check=True).stdout.decode("utf-8")
    listed = help_text.partition("\nSubcommands:\n")[2]
    subcommands = re.findall(r"(?m)^  ([a-z]+)\b", listed)
    named = None
    taking = []
    for subcommand in subcommands:
        refused = refusal_of(binary, subcommand)
        if refused is None:
            taking.append(subcommand)
        else:
            named = refused
    if not subcommands or named is None:
        problems.append("no subcommand refuses --driver with the usage error (subcommands: %s)" % subcommands)
        named = []
    elif sorted(named) != sorted(taking):
        problems.append("the usage error names %s, but %s take --driver" % (named, taking))

    with open(man_page, encoding="utf-8") as file:
        synopsis = file.read().partition(".SH SYNOPSIS\n")[2].partition("\n.SH ")[0]
    in_man = re.findall(r"(?m)^imagegate \[\\-\\-driver FILE\] (\S+)", synopsis)
    if in_man != [name for name in subcommands if name in named]:
        problems.append("the man page's synopsis gives --driver to %s, the usage error names %s" % (in_man, named))

    with open(readme, encoding="utf-8") as file:
        lines = re.findall(r"`imagegate --driver FILE\.efi ([a-z|]+) \.\.\.`", file.read())
    if len(lines) != 1:
        problems.append("the README has %d lines `imagegate --driver FILE.efi a|b ...`, not one" % len(lines))
    elif sorted(lines[0].split("|")) != sorted(named):
        problems.append("the README gives --driver to %s, the usage error names %s" % (lines[0].split("|"), named))

    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
