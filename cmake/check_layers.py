#!/usr/bin/env python3
"""Fails when a file under src/<subsystem>/ includes a header of a subsystem it may not use.

What each subsystem may use is cmake/layers.txt, closed over its dependencies."""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1])
deps = {}
for line in (root / "cmake/layers.txt").read_text().splitlines():
    line = line.split("#", 1)[0].strip()
    if line:
        name, _, rest = line.partition(":")
        deps[name.strip()] = rest.split()


def closure(name, seen=None):
    seen = set() if seen is None else seen
    for d in deps.get(name, []):
        if d not in seen:
            seen.add(d)
            closure(d, seen)
    return seen


include = re.compile(r'^\s*#\s*include\s+"([a-z0-9_]+)/', re.M)
faults = []
for sub in sorted(p for p in (root / "src").iterdir() if p.is_dir()):
    if sub.name not in deps:
        faults.append(f"src/{sub.name}/ has no line in cmake/layers.txt")
        continue
    allowed = closure(sub.name) | {sub.name}
    for f in sorted(sub.rglob("*")):
        if f.suffix not in (".h", ".cpp"):
            continue
        for used in include.findall(f.read_text(errors="replace")):
            if (root / "src" / used).is_dir() and used not in allowed:
                faults.append(f"{f.relative_to(root)} includes {used}/: {sub.name} may not use {used}")
if faults:
    print("layer check failed:\n  " + "\n  ".join(faults), file=sys.stderr)
    sys.exit(1)
