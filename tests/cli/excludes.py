#!/usr/bin/env python3
"""treecopy --exclude and --exclude-from, read as .gitignore lines: each row
copies one small tree with `treecopy -a PATTERNS src/. out` and wants exactly
the expected entries copied, and a warning for each pattern that matched
nothing; the same command with --dry-run must name the same entries. Then a
.dockerignore-style file through --exclude-from, and -q silencing the
warning.

    excludes.py TREECOPY
"""
import os
import re
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from treetools import Results, outcome, remove, run, workdir  # noqa

FILES = [
    "a.log", "keep.log", "b.txt", "config.yaml", "sub/config.yaml",
    "build/out.o", "docs/build", "docs/guide.md",
    "cache/x", "docs/cache/x",
    "logs/app.log", "logs/.keep", "logs/old/z.log",
    "a/b", "a/x/b/c",
]
DIRS = ["sub", "build", "docs", "cache", "docs/cache", "logs", "logs/old", "a", "a/x", "a/x/b"]
ALL = set(FILES) | set(DIRS)
TOP = ["a.log", "keep.log", "b.txt", "config.yaml", "sub", "build", "docs", "cache", "logs", "a"]

# name, patterns, entries left out (with everything below them), patterns
# that must be named as matching nothing
ROWS = [
    ("a name matches at any depth", ["*.log"], ["a.log", "keep.log", "logs/app.log", "logs/old/z.log"], []),
    ("a directory goes with its subtree", ["cache"], ["cache", "docs/cache"], []),
    ("a leading / anchors at SRC", ["/cache"], ["cache"], []),
    ("an inner / anchors at SRC", ["cache/x"], ["cache/x"], []),
    ("./ at the start is dropped", ["./b.txt", "./sub/config.yaml"], ["b.txt", "sub/config.yaml"], []),
    ("a trailing / matches directories only", ["build/"], ["build"], []),
    ("without a trailing / files match too", ["build"], ["build", "docs/build"], []),
    ("anchored and for directories only", ["/docs/cache/"], ["docs/cache"], []),
    ("**/ at the start: any depth", ["**/cache"], ["cache", "docs/cache"], []),
    ("/** at the end: everything below, not the directory", ["logs/**"],
     ["logs/app.log", "logs/.keep", "logs/old"], []),
    ("/**/ in the middle: no directory or any", ["a/**/b"], ["a/b", "a/x/b"], []),
    ("* does not cross a /", ["a/*/b", "a/*/c"], ["a/x/b"], ["a/*/c"]),
    ("! copies again what an earlier pattern left out", ["*.log", "!keep.log"],
     ["a.log", "logs/app.log", "logs/old/z.log"], []),
    ("the last matching pattern decides", ["!keep.log", "*.log"],
     ["a.log", "keep.log", "logs/app.log", "logs/old/z.log"], []),
    ("! inside an excluded directory's contents", ["logs/**", "!logs/.keep"],
     ["logs/app.log", "logs/old"], []),
    ("! cannot reach below an excluded directory", ["logs", "!logs/app.log"], ["logs"], ["!logs/app.log"]),
    ("everything at the top but one directory", ["/*", "!/docs"], [t for t in TOP if t != "docs"], []),
    ("patterns are case-sensitive", ["*.LOG", "*.txt"], ["b.txt"], ["*.LOG"]),
    ("a pattern only below an excluded directory", ["cache", "cache/x"], ["cache", "docs/cache"], ["cache/x"]),
]

# --exclude-from: a .dockerignore with a byte-order mark, CRLF line ends,
# comments, blank lines and blanks around patterns
DOCKERIGNORE = (b"\xef\xbb\xbf# build output\r\n\r\n   *.log  \r\n\t!keep.log\r\n  # indented comment\r\n"
                b"/cache/ \r\n\r\n")
DOCKERIGNORE_LEFT_OUT = ["a.log", "logs/app.log", "logs/old/z.log", "cache"]

DRY_RUN_LINE = re.compile(r"^'(.*)' -> '(.*)'$")


def make_tree(w):
    for d in DIRS:
        os.makedirs(f"{w}/src/{d}", exist_ok=True)
    for f in FILES:
        with open(f"{w}/src/{f}", "w") as out:
            out.write(f + "\n")


def expected_copied(left_out):
    def gone(p):
        return any(p == x or p.startswith(x + "/") for x in left_out)
    return {p for p in ALL if not gone(p)}


def copied(top):
    out = set()
    for d, dirs, files in os.walk(top):
        out.update(os.path.relpath(os.path.join(d, n), top) for n in dirs + files)
    return out


def warnings_of(unmatched):
    return [f"treecopy: warning: --exclude pattern '{p}' matched nothing" for p in unmatched]


def check_copy(binary, w, opts, left_out, unmatched):
    remove(f"{w}/out")
    r = run([binary, "-a"] + opts + ["src/.", "out"], cwd=w, text=True)
    problems = outcome(r, stderr_empty=False)
    if r.stderr.splitlines() != warnings_of(unmatched):
        problems.append(f"stderr {r.stderr!r}, expected {warnings_of(unmatched)}")
    want = expected_copied(left_out)
    got = copied(f"{w}/out") if os.path.isdir(f"{w}/out") else set()
    problems += [f"{p} copied, expected left out" for p in sorted(got - want)]
    problems += [f"{p} left out, expected copied" for p in sorted(want - got)]
    return problems


def check_dry_run(binary, w, opts, left_out):
    """The entries a dry run names below the top, as destination paths."""
    remove(f"{w}/out")
    r = run([binary, "-a", "--dry-run"] + opts + ["src/.", "out"], cwd=w, text=True)
    problems = ["--dry-run: " + p for p in outcome(r, stderr_empty=False)]
    named = set()
    for line in r.stdout.splitlines():
        m = DRY_RUN_LINE.match(line)
        if m and m.group(2).startswith("out/"):
            named.add(m.group(2)[len("out/"):])
    want = expected_copied(left_out)
    problems += [f"--dry-run names {p}, expected left out" for p in sorted(named - want)]
    problems += [f"--dry-run does not name {p}" for p in sorted(want - named)]
    if os.path.lexists(f"{w}/out"):
        problems.append("--dry-run wrote out")
    return problems


def main():
    binary = os.path.abspath(sys.argv[1])
    w = workdir("excludes")
    res = Results()
    try:
        make_tree(w)
        for name, patterns, left_out, unmatched in ROWS:
            opts = [f"--exclude={p}" for p in patterns]
            problems = check_copy(binary, w, opts, left_out, unmatched)
            problems += check_dry_run(binary, w, opts, left_out)
            res.check(f"{name}: {' '.join(patterns)}", problems)

        with open(f"{w}/.dockerignore", "wb") as f:
            f.write(DOCKERIGNORE)
        res.check("--exclude-from a .dockerignore-style file",
                  check_copy(binary, w, ["--exclude-from=.dockerignore"], DOCKERIGNORE_LEFT_OUT, []))

        remove(f"{w}/out")
        r = run([binary, "-a", "-q", "--exclude=nothing-here", "src/.", "out"], cwd=w, text=True)
        res.check("-q: no warning for a pattern that matched nothing", outcome(r))
    finally:
        shutil.rmtree(w, ignore_errors=True)
    return res.finish()


if __name__ == "__main__":
    sys.exit(main())
