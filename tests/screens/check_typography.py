#!/usr/bin/env python3
"""French typography of every text the product shows or prints: the guillemets « and » take a
no-break space inside them (U+00A0, or the narrow U+202F), so that a line never starts with »
or ends with «. The texts live in the product's sources, as characters or as \\u escapes."""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1])
folders = ["src", "main", "platform", "macos", "cli", "engine", "tunneld", "devbackend", "packaging"]
suffixes = {".cpp", ".h", ".qml", ".py", ".js", ".desktop", ".xml", ".in"}
no_break = r"(?:\u00a0|\u202f|\\u00a0|\\u202f|\\u202F|\\u00A0)"
opening = re.compile(r"«(?!" + no_break + r")")
closing = re.compile(r"(?<!\u00a0)(?<!\u202f)(?<!\\u00a0)(?<!\\u202f)(?<!\\u00A0)(?<!\\u202F)»")

faults = []
checked = 0
for folder in folders:
    for path in sorted((root / folder).rglob("*")):
        if path.suffix not in suffixes or not path.is_file():
            continue
        checked += 1
        for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            if opening.search(line) or closing.search(line):
                faults.append(f"{path.relative_to(root)}:{number}: {line.strip()}")

if checked == 0:
    sys.exit(f"no source files under {root}")
for fault in faults:
    print(fault)
print(f"{checked} files checked, {len(faults)} guillemets without a no-break space")
sys.exit(1 if faults else 0)
