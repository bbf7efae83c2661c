#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs examples/collect-playbook.yml on this machine (the local connection, no become) against a
copy of a machine's tree built from the fixtures, and checks the folder gathered on the
controller: its manifest, and that every file it lists arrived with its digest.

    collect_playbook_test.py IMAGEGATE PLAYBOOK FIXTURES

Exit status 77 (skipped) when ansible-playbook is not installed.
"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

SKIPPED = 77


def machine_tree(root, fixtures):
    os.makedirs(os.path.join(root, "etc"))
    with open(os.path.join(root, "etc", "hostname"), "w") as file:
        file.write("playbook-host\n")
    os.makedirs(os.path.join(root, "proc"))
    with open(os.path.join(root, "proc", "mounts"), "w") as file:
        file.write("/dev/vda1 /boot/efi vfat rw 0 0\n")
    shutil.copytree(os.path.join(fixtures, "impact", "machine"), os.path.join(root, "sys", "firmware", "efi", "efivars"))
    shutil.copytree(os.path.join(fixtures, "impact", "esp"), os.path.join(root, "boot", "efi"))


def main():
    imagegate, playbook, fixtures = (os.path.abspath(argument) for argument in sys.argv[1:4])
    ansible = shutil.which("ansible-playbook")
    if ansible is None:
        print("skipped: ansible-playbook is not installed (Debian's ansible-core has it)")
        return SKIPPED
    scratch = tempfile.mkdtemp(prefix="imagegate-playbook-")
    try:
        root = os.path.join(scratch, "root")
        machine_tree(root, fixtures)
        gathered = os.path.join(scratch, "gathered")
        # The host's side in the scratch folder too, so that runs side by side stay apart.
        host_tmp = os.path.join(scratch, "host")
        os.makedirs(host_tmp)
        environment = dict(os.environ, HOME=scratch, ANSIBLE_LOCAL_TEMP=os.path.join(scratch, "ansible-tmp"),
                           ANSIBLE_NOCOLOR="1", ANSIBLE_RETRY_FILES_ENABLED="0")
        host = "localhost"
        completed = subprocess.run(
            [ansible, "-i", host + ",", "-c", "local", playbook, "-e", "ansible_become=false",
             "-e", "imagegate=" + imagegate, "-e", "imagegate_root=" + root, "-e", "gathered=" + gathered,
             "-e", "host_tmp=" + host_tmp],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=environment)
        if completed.returncode != 0:
            print(completed.stdout.decode("utf-8", "replace"))
            print("ansible-playbook exited %d" % completed.returncode)
            return 1
        folder = os.path.join(gathered, "imagegate-collect-" + host)
        with open(os.path.join(folder, "manifest.json")) as file:
            manifest = json.load(file)
        problems = []
        if manifest["host"] != "playbook-host" or manifest["complete"] is not True or manifest["root"] != root:
            problems.append("manifest: host %r, complete %r, root %r" % (manifest["host"], manifest["complete"],
                                                                           manifest["root"]))
        paths = sorted(entry["path"] for entry in manifest["files"])
        for wanted in ("efivars/BootOrder-8be4df61-93ca-11d2-aa0d-00e098032b8c", "esp/0/EFI/fedora/shimx64.efi"):
            if wanted not in paths:
                problems.append("%s is not gathered (files: %s)" % (wanted, ", ".join(paths)))
        for entry in manifest["files"]:
            with open(os.path.join(folder, entry["path"]), "rb") as file:
                digest = hashlib.sha256(file.read()).hexdigest()
            if digest != entry["sha256"]:
                problems.append("%s arrived with SHA-256 %s, not %s" % (entry["path"], digest, entry["sha256"]))
        if os.listdir(host_tmp):
            problems.append("the host's folder or its tarball was left behind: %s" % os.listdir(host_tmp))
        for problem in problems:
            print(problem)
        return 1 if problems else 0
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
