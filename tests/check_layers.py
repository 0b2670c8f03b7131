#!/usr/bin/env python3
"""Fails when a file under src/ includes a folder its layer may not use, or the table has a cycle,
or two files of one folder depend on each other, directly or through others of that folder, or a
download strategy of fetch reaches the chooser or another strategy, or the retry loop reaches
either. A file
is its header and source together (`tasks.h` with `tasks.cc`); it depends on the files it includes,
and a header whose record's methods another file defines depends on that file too.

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
    "publish": {"base", "net", "store", "fetch", "catalog", "console"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"/]+)/[^"]*"')
RECORD = re.compile(r'^(?:struct|class)\s+(\w+)\s*(?:final\s*)?\{', re.M)
METHOD_DEFINITION = re.compile(r'^[\w:<>,*& ]*?\b(\w+)::~?\w+\(', re.M)
LOCAL_INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"/]+)/([^"/]+)\.h"')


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


def find_file_cycles(src):
    """The first ring of files that depend on each other, as ["a -> b -> a"], or []."""
    graph, records, texts = {}, {}, {}
    for path in sorted(src.glob("*/*")):
        if path.suffix not in (".h", ".cc") or not path.is_file():
            continue
        folder, stem = path.parent.name, path.stem
        text = texts[path] = path.read_text(encoding="utf-8", errors="replace")
        node = graph.setdefault((folder, stem), set())
        for line in text.splitlines():
            match = LOCAL_INCLUDE.match(line)
            if match and match.group(1) == folder and match.group(2) != stem:
                node.add((folder, match.group(2)))
        if path.suffix == ".h":
            for record in RECORD.findall(text):
                records[(folder, record)] = stem
    for path, text in texts.items():
        if path.suffix != ".cc":
            continue
        folder, stem = path.parent.name, path.stem
        for record in METHOD_DEFINITION.findall(text):
            owner = records.get((folder, record))
            if owner is not None and owner != stem:
                graph[(folder, owner)].add((folder, stem))
    state = {}

    def visit(node, path):
        state[node] = "open"
        for used in sorted(graph.get(node, ())):
            if state.get(used) == "open":
                ring = path[path.index(used):] + [used]
                return " -> ".join(f"{folder}/{stem}" for folder, stem in ring)
            if used not in state:
                cycle = visit(used, path + [used])
                if cycle:
                    return cycle
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state:
            cycle = visit(node, [node])
            if cycle:
                return [cycle]
    return []


STRATEGY = re.compile(r'^const DownloadStrategy \w+', re.M)


def find_strategy_arrows(src):
    """Includes, direct or through other files of fetch, that the strategy shape forbids."""
    fetch = src / "fetch"
    includes = {}
    for path in sorted(fetch.glob("*")):
        if path.suffix not in (".h", ".cc"):
            continue
        node = includes.setdefault(path.stem, set())
        for line in path.read_text(encoding="utf-8", errors="replace").splitlines():
            match = LOCAL_INCLUDE.match(line)
            if match and match.group(1) == "fetch" and match.group(2) != path.stem:
                node.add(match.group(2))
    strategies = {p.stem for p in fetch.glob("*.cc")
                  if STRATEGY.search(p.read_text(encoding="utf-8", errors="replace"))}
    banned = {s: (strategies - {s}) | {"choose_strategy"} for s in strategies}
    banned["retry_policy"] = strategies | {"choose_strategy"}
    problems = []
    for stem, forbidden in sorted(banned.items()):
        seen, todo = set(), [stem]
        while todo:
            for used in sorted(includes.get(todo.pop(), ())):
                if used not in seen:
                    seen.add(used)
                    todo.append(used)
        for used in sorted(seen & forbidden):
            problems.append(f"fetch/{stem} may not reach fetch/{used}")
    return problems


def main():
    src = pathlib.Path(sys.argv[1])
    problems = []
    cycle = find_cycle()
    if cycle:
        problems.append("layer table has a cycle: " + " -> ".join(cycle))
    for cycle in find_file_cycles(src):
        problems.append("files of one folder depend on each other: " + cycle)
    problems.extend(find_strategy_arrows(src))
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
