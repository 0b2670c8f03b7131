#!/usr/bin/env python3
"""Fails when a file under src/ includes a folder its layer may not use, or the table has a cycle.

Usage: check_layers.py SRC_DIR (run by CTest as the "layers" test)
"""
import pathlib
import re
import sys

# Each folder of src/ and the folders it may include; src/main.cc (the command table) may
# include them all.
ALLOWED = {
    "base": set(),
    "net": {"base"},
    "store": {"base"},
    "fetch": {"base", "net", "store"},
    "catalog": {"base", "net", "store"},
    "console": {"base"},
    "cli": {"base", "net", "store", "fetch", "catalog", "console"},
    "gui": {"base", "net", "store", "fetch", "catalog", "console"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"/]+)/[^"]*"')


def find_cycle():
    state = {}

    def visit(layer, path):
        state[layer] = "open"
        for used in sorted(ALLOWED.get(layer, ())):
            if state.get(used) == "open":
                return path + [used]
            if used not in state:
                cycle = visit(used, path + [used])
                if cycle:
                    return cycle
        state[layer] = "done"
        return None

    for layer in sorted(ALLOWED):
        if layer not in state:
            cycle = visit(layer, [layer])
            if cycle:
                return cycle
    return None


def main():
    src = pathlib.Path(sys.argv[1])
    problems = []
    cycle = find_cycle()
    if cycle:
        problems.append("layer table has a cycle: " + " -> ".join(cycle))
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cc", ".in") or not path.is_file():
            continue
        rel = path.relative_to(src)
        layer = rel.parts[0] if len(rel.parts) > 1 else None
        if layer is not None and layer not in ALLOWED:
            problems.append(f"{rel}: folder {layer} is not in the layer table")
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        for number, line in enumerate(text.splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            used = match.group(1)
            if used in ALLOWED and (layer is None or used == layer or used in ALLOWED[layer]):
                continue
            problems.append(f"{rel}:{number}: {layer or 'main'} may not include {used}/")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
