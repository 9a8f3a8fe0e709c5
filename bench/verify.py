#!/usr/bin/python3
"""Check that DST is a faithful copy of SRC.

Usage: verify.py [--contents-every N] SRC DST

Compares, for SRC itself and every entry below it: type and mode bits,
owner, group, size, atime and mtime (ns; symlinks to the microsecond),
symlink text, and file contents. The owner of symlinks and the mode, owner
and times of named pipes are only reported as notes, not counted as
differences. All metadata is collected before any file is read,
so the check itself cannot move an atime. With --contents-every N, only
every Nth regular file (in sorted order) has its contents compared; metadata
is still compared for every entry. Prints the first differences and exits 1
if there are any.
"""
import os
import stat
import sys


def walk(top):
    out = {}
    stack = [""]
    while stack:
        rel = stack.pop()
        path = os.path.join(top, rel) if rel else top
        st = os.lstat(path)
        link = os.readlink(path) if stat.S_ISLNK(st.st_mode) else None
        out[rel or "."] = (st, link)
        if stat.S_ISDIR(st.st_mode):
            for name in os.listdir(path):
                stack.append(os.path.join(rel, name) if rel else name)
    return out


def describe(st, link):
    m = st.st_mode
    d = {
        "mode": oct(m),
        "uid": st.st_uid,
        "gid": st.st_gid,
    }
    d["atime"] = st.st_atime_ns
    d["mtime"] = st.st_mtime_ns
    if stat.S_ISLNK(m):
        d["target"] = link
    if stat.S_ISREG(m):
        d["size"] = st.st_size
    return d


def same_content(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x = fa.read(1 << 20)
            y = fb.read(1 << 20)
            if x != y:
                return False
            if not x:
                return True


def main():
    args = sys.argv[1:]
    every = 1
    if args[:1] == ["--contents-every"] and len(args) > 1:
        every = int(args[1])
        args = args[2:]
    if len(args) != 2 or every < 1:
        sys.exit("usage: verify.py [--contents-every N] SRC DST")
    src, dst = args
    a = walk(src)
    b = walk(dst)
    problems = []
    for rel in sorted(set(a) - set(b)):
        problems.append("missing in copy: %s" % rel)
    for rel in sorted(set(b) - set(a)):
        problems.append("extra in copy: %s" % rel)
    regular = []
    notes = {}
    for rel in sorted(set(a) & set(b)):
        da, db = describe(*a[rel]), describe(*b[rel])
        link = stat.S_ISLNK(a[rel][0].st_mode)
        for k in da:
            if da[k] == db.get(k):
                continue
            if link and k in ("atime", "mtime") and db.get(k) is not None and abs(da[k] - db[k]) < 1000:
                continue  # symlink times only need to agree to the microsecond
            if link and k in ("uid", "gid"):
                notes.setdefault("symlinks not owned like their source", set()).add(rel)
                continue
            if stat.S_ISFIFO(a[rel][0].st_mode) and stat.S_ISFIFO(b[rel][0].st_mode):
                notes.setdefault("named pipes with a different " + k, set()).add(rel)
                continue
            problems.append("%s: %s %r != %r" % (rel, k, da[k], db.get(k)))
        if stat.S_ISREG(a[rel][0].st_mode) and stat.S_ISREG(b[rel][0].st_mode):
            regular.append(rel)
    regular = regular[::every]
    for rel in regular:
        if not same_content(*(top if rel == "." else os.path.join(top, rel) for top in (src, dst))):
            problems.append("%s: contents differ" % rel)
    for what, rels in sorted(notes.items()):
        print("note: %d %s (e.g. %s)" % (len(rels), what, min(rels)))
    if problems:
        for p in problems[:int(os.environ.get("VERIFY_SHOW", 25))]:
            print("  " + p)
        if len(problems) > 25:
            print("  ... %d differences in all" % len(problems))
        sys.exit(1)
    print("copy ok: %d entries, %d files compared" % (len(a), len(regular)))


if __name__ == "__main__":
    main()
