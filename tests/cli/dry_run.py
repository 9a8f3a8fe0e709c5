#!/usr/bin/env python3
"""treecopy --dry-run against the real copy it stands for: for each row the
same command runs first with --dry-run --json, then for real with -v --json,
on the same fixture. The dry run must write nothing, exit as the real run
does, print valid JSON, and name every entry the real run copies (its -v
lines), removes ("removed 'x'") and every failure it reports.

    dry_run.py TREECOPY

Needs root (an unprivileged user for unreadable entries); exits 77 without it.
"""
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from treetools import USER, Results, as_user, install_binary, needs_root, record, run, workdir  # noqa

# Made as root in a fresh directory, then given to the user:
#   s/  a  sub/b  link -> a  secret (0000, unreadable by the user)  skip.log
#   d/  a (older)  link (a file where a link goes)  old/deep/z  kept/
FIXTURE = """
mkdir -p s/sub d/old/deep d/kept
printf a > s/a; printf b > s/sub/b; ln -s a s/link; printf s > s/secret; chmod 000 s/secret
printf l > s/skip.log
printf older > d/a; printf x > d/link; printf z > d/old/deep/z
chown -R {user}:{user} .
"""

# name, options, who runs it
ROWS = [
    ("merge into an existing tree", ["-a", "s/.", "d"], "root"),
    ("replace the existing tree", ["-a", "--on-existing-dir=replace", "s/.", "d"], "root"),
    ("excludes and -n", ["-a", "-n", "--exclude=*.log", "s/.", "d"], "root"),
    ("a new destination", ["-r", "s", "new"], "root"),
    ("as a user: an unreadable file is refused", ["-a", "s/.", "d"], "user"),
    ("as a user: a destination that cannot be written", ["-r", "s", "ro/new"], "user"),
]

VERBOSE = re.compile(r"^'(.*)' -> '(.*)'$")
REMOVED = re.compile(r"^removed '(.*)'$")


def prepare(w):
    if os.path.exists(w):
        run(["rm", "-rf", w], check=True)
    os.makedirs(w)
    os.chmod(w, 0o755)
    run(["sh", "-ec", FIXTURE.format(user=USER)], cwd=w, check=True)
    os.makedirs(f"{w}/ro")
    os.chmod(f"{w}/ro", 0o555)


def snapshot(w):
    """Everything a copy could change but access times (listing moves them)."""
    return {rel: (e.kind, e.mode, e.uid, e.gid, e.mtime, e.size, e.inode, e.text, e.digest)
            for rel, e in record(w).items()}


def invoke(binary, opts, who, w):
    argv = [binary] + opts
    return run(as_user(argv) if who == "user" else argv, cwd=w, text=True)


def check_row(binary, base, opts, who):
    w = f"{base}/w"
    problems = []
    prepare(w)
    before = snapshot(w)
    dry = invoke(binary, ["--dry-run", "--json"] + opts, who, w)
    if snapshot(w) != before:
        problems.append("the dry run changed the tree")
    try:
        plan = json.loads(dry.stdout)
    except ValueError as e:
        return [f"dry run printed no valid JSON ({e}): {dry.stdout[:300]!r}"]
    if plan.get("dry_run") is not True:
        problems.append("no \"dry_run\": true member")

    prepare(w)
    real = invoke(binary, ["-v", "--json"] + opts, who, w)
    done = json.loads(real.stdout)
    if dry.returncode != real.returncode:
        problems.append(f"dry run exit {dry.returncode}, real run {real.returncode}")
    failed_sources = {e["source"] for e in done["errors"]}
    copied = {m.groups() for m in map(VERBOSE.match, real.stderr.splitlines())
              if m and m.group(1) not in failed_sources}
    removed = {m.group(1) for m in map(REMOVED.match, real.stderr.splitlines()) if m}
    planned = {(p["source"], p["destination"]) for p in plan.get("planned", [])}
    if copied - planned:
        problems.append(f"copied but not planned: {sorted(copied - planned)}")
    if removed - set(plan.get("removed", [])):
        problems.append(f"removed but not planned: {sorted(removed - set(plan.get('removed', [])))}")
    failed = {e["message"] for e in done["errors"]}
    foreseen = {e["message"] for e in plan["errors"]}
    if failed != foreseen:
        problems.append(f"failures {sorted(failed)}, foreseen {sorted(foreseen)}")
    skipped = {(s["source"], s["destination"]) for s in plan.get("skipped", [])}
    if "-n" in opts and ("s/./a", "d/./a") not in skipped:
        problems.append(f"-n: d/a not listed as skipped: {sorted(skipped)}")
    if "--exclude=*.log" in opts and ("s/./skip.log", "d/./skip.log") not in skipped:
        problems.append(f"excluded s/skip.log not listed as skipped: {sorted(skipped)}")
    return problems


def main():
    needs_root()
    work = workdir("dry-run")
    os.chmod(work, 0o755)
    binary = install_binary(sys.argv[1], work)
    res = Results()
    try:
        for name, opts, who in ROWS:
            res.check(f"{name}: {' '.join(opts)}", check_row(binary, work, opts, who))
    finally:
        run(["rm", "-rf", work])
    return res.finish()


if __name__ == "__main__":
    sys.exit(main())
