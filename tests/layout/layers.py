#!/usr/bin/env python3
"""The library's layers hold in its includes.

Each folder of treecopy/ may include only the folders below it; the programs
in src/ include only the installed headers; no header includes itself through
others; and nothing downcasts a caller's options record to the per-call one.
Usage: layers.py REPO
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)

# What each folder may include, besides itself and the public headers.
ALLOWED = {
    "treecopy/include/treecopy": set(),
    "treecopy/base": set(),
    "treecopy/runtime": {"treecopy/base"},
    "treecopy/metadata": {"treecopy/base"},
    "treecopy/kinds": {"treecopy/base", "treecopy/runtime", "treecopy/metadata", "treecopy/engine"},
    "treecopy/engine": {"treecopy/base", "treecopy/runtime", "treecopy/metadata", "treecopy/kinds"},
    "src": set(),
}


def sources(repo, top):
    for d, _, files in os.walk(os.path.join(repo, top)):
        for f in files:
            if f.endswith((".h", ".cpp")):
                yield os.path.relpath(os.path.join(d, f), repo)


def resolve(repo, inc):
    """The repository path an include names, or None when it is not ours."""
    public = os.path.join("treecopy/include", inc)
    if os.path.exists(os.path.join(repo, public)):
        return public
    if os.path.exists(os.path.join(repo, inc)):
        return inc
    return None


def folder(path):
    for f in sorted(ALLOWED, key=len, reverse=True):
        if path.startswith(f + "/"):
            return f
    return None


def main():
    repo = sys.argv[1]
    faults = []
    graph = {}
    for top in ("treecopy", "src"):
        for path in sources(repo, top):
            text = open(os.path.join(repo, path), encoding="utf-8").read()
            if re.search(r"static_cast<\s*(const\s+)?CallOptions", text):
                faults.append(f"{path}: casts to the per-call record")
            own = folder(path)
            graph[path] = []
            for inc in INCLUDE.findall(text):
                target = resolve(repo, inc)
                if target is None:
                    continue
                graph[path].append(target)
                there = folder(target)
                if there in (own, "treecopy/include/treecopy"):
                    continue
                if own == "src" and there != "src":
                    faults.append(f"{path}: a front-end includes {inc}, which is not installed")
                elif own != "src" and there not in ALLOWED.get(own, set()):
                    faults.append(f"{path}: {own} includes {inc} ({there})")
    # No circle of includes among headers.
    state = {}

    def visit(node, stack):
        state[node] = 1
        for nxt in graph.get(node, []):
            if state.get(nxt) == 1:
                faults.append("circle of includes: " + " -> ".join(stack[stack.index(nxt):] + [nxt]))
            elif nxt not in state:
                visit(nxt, stack + [nxt])
        state[node] = 2

    for node in graph:
        if node not in state:
            visit(node, [node])
    for f in faults:
        print(f)
    print(f"{len(graph)} files, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
