#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Loads the plan's page for the small fleet in headless Chromium and checks the DOM it builds:
the machine rows by id and class with each step's cell, the binaries that a step hits, no script
anywhere (a hostile machine name shows as text), no outside URL; then takes a screenshot.

    check_plan_page.py WRITER DOCUMENT.json OUT_DIR
"""
import html.parser
import os
import re
import shutil
import subprocess
import sys
import tempfile

WINDOW = "1280,1000"
HOSTILE = 'lab-"7"&<script>'


class Element:
    def __init__(self, tag, attributes, parent):
        self.tag, self.attributes, self.parent, self.children, self.text = tag, dict(attributes), parent, [], ""

    def classes(self):
        return (self.attributes.get("class") or "").split()

    def all(self):
        yield self
        for child in self.children:
            yield from child.all()

    def raw(self):
        # A line break reads as a space.
        return " " if self.tag == "br" else self.text + "".join(child.raw() for child in self.children)

    def content(self):
        """The text a reader sees, white space collapsed."""
        return re.sub(r"\s+", " ", self.raw()).strip()


class Dom(html.parser.HTMLParser):
    VOID = {"meta", "br", "col", "link", "img", "hr", "input"}

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.root = Element("#document", [], None)
        self.current = self.root
        self.feed(text)

    def handle_starttag(self, tag, attributes):
        element = Element(tag, attributes, self.current)
        self.current.children.append(element)
        if tag not in self.VOID:
            self.current = element

    def handle_endtag(self, tag):
        node = self.current
        while node is not None and node.tag != tag:
            node = node.parent
        if node is not None and node.parent is not None:
            self.current = node.parent

    def handle_data(self, data):
        self.current.children.append(Text(data, self.current))


class Text(Element):
    def __init__(self, data, parent):
        super().__init__("#text", [], parent)
        self.text = data


def fail(message):
    print("check_plan_page: " + message, file=sys.stderr)
    sys.exit(1)


def chromium(*arguments):
    browser = shutil.which("chromium")
    if browser is None:
        fail("chromium is not installed; scripts/bootstrap installs it (apt-get install chromium)")
    with tempfile.TemporaryDirectory(prefix="imagegate-chromium-") as profile:
        # As root (CI) Chromium starts only without its sandbox.
        command = [browser, "--headless", "--no-sandbox", "--disable-gpu", "--user-data-dir=" + profile, *arguments]
        run = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
    if run.returncode != 0:
        fail("chromium exited with %d:\n%s" % (run.returncode, run.stderr))
    return run.stdout


def by_id(dom, identifier):
    found = [element for element in dom.root.all() if element.attributes.get("id") == identifier]
    if len(found) != 1:
        fail("%d elements with id %r in the rendered page" % (len(found), identifier))
    return found[0]


def cells(row):
    return [child for child in row.children if child.tag in ("td", "th")]


# Machine, its row's class, then each step's cell: its classes (all present) and its text.
MACHINES = [
    ("oem-2011", "safe", [({"applied"}, "applied")] * 3),
    ("other-pk", "at-risk", [({"blocked"}, "blocked"), ({"applied"}, "applied"), ({"applied"}, "applied")]),
    ("debian-laptop", "at-risk", [({"applied"}, "applied"), ({"applied"}, "applied"),
                                  ({"applied", "stops-boot-entry", "stops-binary"}, "applied stops Boot0000 stops grubx64.efi")]),
    ("broken", "unreadable", [({"unreadable"}, "not read")] * 3),
    (HOSTILE, "safe", [({"applied"}, "applied")] * 3),
]


def check_machines(dom):
    table = by_id(dom, "machines")
    if table.tag != "table":
        fail("#machines is a <%s>" % table.tag)
    for name, classification, steps in MACHINES:
        row = by_id(dom, "machine-" + name)
        if row.classes() != [classification]:
            fail("machine %r: row class %r, expected %r" % (name, row.classes(), classification))
        found = cells(row)
        if found[0].tag != "th" or not found[0].content().startswith(name):
            fail("machine %r: first cell reads %r" % (name, found[0].content()))
        for number, (classes, text) in enumerate(steps, 1):
            cell = found[1 + number]
            if not classes <= set(cell.classes()) or cell.content() != text:
                fail("machine %r, step %d: cell %r %r, expected %r %r" % (name, number, cell.classes(), cell.content(),
                                                                         sorted(classes), text))
    broken = cells(by_id(dom, "machine-broken"))[-1].content()
    if "Permission denied" not in broken:
        fail("the unreadable machine's row does not say why: %r" % broken)


def check_binaries(dom):
    rows = [row for row in by_id(dom, "binaries").all() if row.tag == "tr" and "binary" in row.classes()]
    hit = {cells(row)[0].content(): row for row in rows if "hit" in row.classes()}
    if sorted(hit) != ["esp/0/EFI/debian/grubx64.efi", "esp/0/EFI/debian/shimx64.efi"]:
        fail("binaries hit by a step: %r" % sorted(hit))
    shim = [cell.content() for cell in cells(hit["esp/0/EFI/debian/shimx64.efi"])]
    if not shim[1].startswith("3f1c9a0b") or "UEFI CA 2011" not in shim[2] or not shim[3].startswith("step 3 (dbx)"):
        fail("the shim's row reads %r" % shim)
    if shim[4] != "debian-laptop":
        fail("the shim's row names the machines %r" % shim[4])


def main():
    if len(sys.argv) != 4:
        fail("usage: check_plan_page.py WRITER DOCUMENT.json OUT_DIR")
    writer, document, out = sys.argv[1:4]
    os.makedirs(out, exist_ok=True)
    page = os.path.abspath(os.path.join(out, "plan-page.html"))
    subprocess.run([writer, document, page], check=True)
    with open(page, encoding="utf-8") as file:
        source = file.read()
    if re.search(r"<script|https?:|<[a-z][^>]*\s(src|href)\s*=|url\(|@import", source, re.IGNORECASE):
        fail("the page holds a script or an outside reference")

    dom = Dom(chromium("--dump-dom", "file://" + page))
    if any(element.tag == "script" for element in dom.root.all()):
        fail("the rendered page holds a <script> element")
    check_machines(dom)
    check_binaries(dom)

    screenshot = os.path.abspath(os.path.join(out, "plan-page.png"))
    chromium("--screenshot=" + screenshot, "--window-size=" + WINDOW, "--hide-scrollbars", "file://" + page)
    with open(screenshot, "rb") as file:
        if file.read(8) != b"\x89PNG\r\n\x1a\n":
            fail(screenshot + " is not a PNG image")
    print("the page renders with the expected rows; screenshot: " + screenshot)


if __name__ == "__main__":
    main()
