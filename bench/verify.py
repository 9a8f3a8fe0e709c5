#!/usr/bin/python3
"""Check that DST is a faithful copy of SRC.

Usage: verify.py [--contents-every N] [--no-atime] [--strict] SRC DST

Compares, for SRC itself and every entry below it: type and mode bits,
owner, group, size, atime and mtime (ns; symlinks to the microsecond),
symlink text, and file contents. The owner of symlinks and the mode, owner
and times of named pipes are only reported as notes, not counted as
differences. All metadata is collected before any file is read,
so the check itself cannot move an atime. With --contents-every N, only
every Nth regular file (in sorted order) has its contents compared; metadata
is still compared for every entry. --no-atime leaves access times out (to
compare two copies made by tools that differ there); with --strict the
owner of symlinks and the mode, owner and times of named pipes count as
differences too. Prints the first differences and exits 1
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


def describe(st, link, atime=True):
    m = st.st_mode
    d = {
        "mode": oct(m),
        "uid": st.st_uid,
        "gid": st.st_gid,
    }
    if atime:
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
    atime, strict = True, False
    while args[:1] and args[0].startswith("--"):
        if args[0] == "--contents-every" and len(args) > 1:
            every = int(args[1])
            args = args[2:]
        elif args[0] == "--no-atime":
            atime = False
            args = args[1:]
        elif args[0] == "--strict":
            strict = True
            args = args[1:]
        else:
            break
    if len(args) != 2 or every < 1:
        sys.exit("usage: verify.py [--contents-every N] [--no-atime] [--strict] SRC DST")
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
        da, db = describe(*a[rel], atime=atime), describe(*b[rel], atime=atime)
        link = stat.S_ISLNK(a[rel][0].st_mode)
        for k in da:
            if da[k] == db.get(k):
                continue
            if link and k in ("atime", "mtime") and db.get(k) is not None and abs(da[k] - db[k]) < 1000:
                continue  # symlink times only need to agree to the microsecond
            if link and k in ("uid", "gid") and not strict:
                notes.setdefault("symlinks not owned like their source", set()).add(rel)
                continue
            if not strict and stat.S_ISFIFO(a[rel][0].st_mode) and stat.S_ISFIFO(b[rel][0].st_mode):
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
