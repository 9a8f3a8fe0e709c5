#!/usr/bin/env python3
"""Checks what the pod's main container listed against the tree in the image.

usage: check_pod_listing.py [--whole] [--mount DIR] [--owner UID:GID] [--umask M] TREE UID:GID LOG

TREE is the tree that went into the init image (its /opt/kelvarin); UID:GID
is the user the init containers ran as; LOG is the main container's output:
a line "running as ...", then one line per entry under its mount point
/opt/kelvarin, as busybox `stat -c '%A %u:%g %y %N'` prints them.

Both targets must be there and nothing else: bin/kelvarin-server and the
whole of docs/kelvarin with the source's kind, mode, owner (files and
directories), modification time to the second and link text. Links and pipes
belong to UID:GID; the folders made above the copies (bin, docs) are
drwxr-xr-x and UID:GID too. Prints one line per difference; exit status 1.

For a copy of a whole tree into the volume (treecopy -a TREE/. DIR/):
--whole expects every entry of TREE, the volume's root included, under the
mount point DIR (--mount, default /opt/kelvarin). --owner gives the owner
that every file and directory has instead of the source's (a copy made by a
user who may not give entries away). Named pipes get the source's bits 0777
less --umask (default 022).
"""
import argparse
import datetime
import os
import re
import stat
import sys


def second(ns):
    t = datetime.datetime.fromtimestamp(ns // 1_000_000_000, tz=datetime.timezone.utc)
    return t.strftime("%Y-%m-%d %H:%M:%S")


def round_up_us(ns):
    return -(-ns // 1000) * 1000


def expected_entries(tree, runner, args):
    """path -> (mode text, owner, time to the second or None, link text or None)"""
    mount = args.mount
    if args.whole:
        want = {}
    else:
        want = {
            mount: None,  # the volume's own root: whatever the pod gave it
            mount + "/bin": ("drwxr-xr-x", runner, None, None),
            mount + "/docs": ("drwxr-xr-x", runner, None, None),
        }

    def add(path):
        st = os.lstat(path)
        rel = os.path.relpath(path, tree)
        name = mount if rel == "." else mount + "/" + rel
        mode = st.st_mode
        if stat.S_ISLNK(mode):
            want[name] = ("lrwxrwxrwx", runner, second(round_up_us(st.st_mtime_ns)), os.readlink(path))
        elif stat.S_ISFIFO(mode):
            want[name] = (stat.filemode(stat.S_IFIFO | (stat.S_IMODE(mode) & 0o777 & ~args.umask)), runner, None, None)
        else:
            owner = args.owner or f"{st.st_uid}:{st.st_gid}"
            want[name] = (stat.filemode(mode), owner, second(st.st_mtime_ns), None)

    if args.whole:
        top = tree
    else:
        add(os.path.join(tree, "bin/kelvarin-server"))
        top = os.path.join(tree, "docs/kelvarin")
    add(top)
    for root, dirs, files in os.walk(top):
        for n in dirs + files:
            add(os.path.join(root, n))
    return want


LINE = re.compile(r"^(\S{10}) (\d+:\d+) (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)(?:\.\d+)? \+0000 (.*)$")
LINK = re.compile(r"^'(.*)' -> '(.*)'$")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--whole", action="store_true")
    p.add_argument("--mount", default="/opt/kelvarin")
    p.add_argument("--owner")
    p.add_argument("--umask", type=lambda v: int(v, 8), default=0o022)
    p.add_argument("tree")
    p.add_argument("runner")
    p.add_argument("log")
    args = p.parse_args()
    tree, runner, log = args.tree, args.runner, args.log
    want = expected_entries(tree, runner, args)
    problems = []
    seen = set()
    with open(log, encoding="utf-8") as f:
        lines = f.read().splitlines()
    if not lines or not lines[0].startswith("running as uid="):
        problems.append(f"first line is not 'running as uid=...': {lines[:1]}")
    uid, gid = runner.split(":")
    if lines and not lines[0].startswith(f"running as uid={uid} gid={gid}"):
        problems.append(f"main container {lines[0]!r}, expected uid={uid} gid={gid}")
    for line in lines[1:]:
        m = LINE.match(line)
        if not m:
            problems.append(f"unreadable line: {line!r}")
            continue
        mode, owner, when, name = m.groups()
        target = None
        lm = LINK.match(name)
        if lm:
            name, target = lm.groups()
        if name in seen:
            problems.append(f"{name}: listed twice")
        seen.add(name)
        if name not in want:
            problems.append(f"{name}: not expected in the volume")
            continue
        exp = want[name]
        if exp is None:
            continue
        e_mode, e_owner, e_when, e_target = exp
        if mode != e_mode:
            problems.append(f"{name}: mode {mode}, expected {e_mode}")
        if owner != e_owner:
            problems.append(f"{name}: owner {owner}, expected {e_owner}")
        if e_when is not None and when != e_when:
            problems.append(f"{name}: modified {when}, expected {e_when}")
        if target != e_target:
            problems.append(f"{name}: link text {target!r}, expected {e_target!r}")
    for name in sorted(set(want) - seen):
        problems.append(f"{name}: missing")
    for p in problems:
        print(p)
    if not problems:
        print(f"{len(seen)} entries as expected: kinds, modes, owners, times to the second, link texts")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
