#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs check_spdx_lines.py over a small tree whose files carry the licence line well, badly or
not at all, and checks that it names exactly the bad ones and fails."""
import os
import subprocess
import sys
import tempfile

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_spdx_lines.py")
CPP = "// SPDX-License-Identifier: MIT\n"
HASH = "# SPDX-License-Identifier: MIT\n"

TREE = {
    # Carry it where it belongs: not listed.
    "driver/good.cpp": CPP + "// A header comment.\n",
    "driver/good.hpp": CPP + "\n#pragma once\n",
    "scripts/good-tool": "#!/bin/sh\n" + HASH + "true\n",
    "tool/good.cmake": HASH,
    "Makefile": HASH + "all:\n",
    # Data, and the build beside the sources: never checked.
    "examples/scenario.json": "{}\n",
    "docs/page.md": "# A page\n",
    "fuzz/corpus/target/0a1b": "#!not a script\n",
    "tests/fixtures/images/a.cpp": "int x;\n",
    "build/tool/demo_embedded.cpp": "int y;\n",
    "build-asan/CMakeFiles/rules.cmake": "set(a b)\n",
    # Lacking it, or carrying it wrongly: listed.
    "driver/bare.cpp": "#include \"bare.hpp\"\n",
    "driver/late.hpp": "// A header comment.\n" + CPP,
    "driver/hash_marker.cpp": HASH,
    "driver/empty.hpp": "",
    "scripts/bare-tool": "#!/usr/bin/env python3\nprint()\n",
    "scripts/third_line.py": "#!/usr/bin/env python3\n# A comment.\n" + HASH,
    "bench/only_shebang.sh": "#!/bin/sh",
    "tests/CMakeLists.txt": "add_test(NAME a COMMAND true)\n",
    "tests/helper.py": "# SPDX-License-Identifier: Apache-2.0\n",
}
LISTED = sorted(["driver/bare.cpp", "driver/late.hpp", "driver/hash_marker.cpp", "driver/empty.hpp",
                 "scripts/bare-tool", "scripts/third_line.py", "bench/only_shebang.sh",
                 "tests/CMakeLists.txt", "tests/helper.py"])


def main():
    with tempfile.TemporaryDirectory(prefix="spdx-check-") as root:
        for path, text in TREE.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "w", encoding="utf-8") as file:
                file.write(text)
        run = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
    listed = sorted(line.split(":", 1)[0] for line in run.stdout.splitlines())
    problems = []
    if run.returncode != 1:
        problems.append("exit status %d, not 1" % run.returncode)
    if listed != LISTED:
        problems.append("listed %s\n   expected %s" % (listed, LISTED))
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
