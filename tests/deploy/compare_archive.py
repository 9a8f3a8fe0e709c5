#!/usr/bin/env python3
"""Checks a copy made with treecopy -a (as cp -a makes it) against its source.

usage: compare_archive.py [--owner UID:GID] [--contents] SRC DST

Every entry must match in kind, all twelve mode bits (not for links), owner
and group, access and modification times to the nanosecond, link text and
(regular files) bytes: symbolic links and named pipes included. --owner
gives the owner every entry has instead of the source's (a copy by a user who
may not give entries away). --contents leaves out the attributes of DST
itself (a folder that existed and kept its own). Nothing may be missing or
extra. Prints one line per difference; exit status 1 if any.
"""
import argparse
import os
import stat
import sys


def kind(mode):
    for test, name in ((stat.S_ISREG, "file"), (stat.S_ISDIR, "dir"), (stat.S_ISLNK, "link"),
                       (stat.S_ISFIFO, "fifo"), (stat.S_ISSOCK, "socket"), (stat.S_ISCHR, "char"),
                       (stat.S_ISBLK, "block")):
        if test(mode):
            return name
    return "other"


def compare(src, dst, rel, owner, attributes, out, setgid_dirs=False):
    try:
        s = os.lstat(src)
    except FileNotFoundError:
        out.append(f"{rel}: missing in the source")
        return
    try:
        d = os.lstat(dst)
    except FileNotFoundError:
        out.append(f"{rel}: not copied")
        return
    ks, kd = kind(s.st_mode), kind(d.st_mode)
    if ks != kd:
        out.append(f"{rel}: {kd} where the source has a {ks}")
        return

    def want(what, got, expected):
        if got != expected:
            out.append(f"{rel}: {what} {got!r}, expected {expected!r}")

    if attributes:
        if ks != "link":
            extra = stat.S_ISGID if setgid_dirs and ks == "dir" else 0
            want("mode", oct(stat.S_IMODE(d.st_mode)), oct(stat.S_IMODE(s.st_mode) | extra))
        want("owner", (d.st_uid, d.st_gid), owner or (s.st_uid, s.st_gid))
        want("atime", d.st_atime_ns, s.st_atime_ns)
        want("mtime", d.st_mtime_ns, s.st_mtime_ns)
    if ks == "file":
        with open(src, "rb") as a, open(dst, "rb") as b:
            if a.read() != b.read():
                out.append(f"{rel}: bytes differ")
    elif ks == "dir":
        names_s, names_d = sorted(os.listdir(src)), sorted(os.listdir(dst))
        for extra in sorted(set(names_d) - set(names_s)):
            out.append(f"{os.path.join(rel, extra)}: not in the source")
        for name in names_s:
            compare(os.path.join(src, name), os.path.join(dst, name), os.path.join(rel, name), owner, True, out,
                    setgid_dirs)
    elif ks == "link":
        want("link text", os.readlink(dst), os.readlink(src))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--owner", type=lambda v: tuple(int(x) for x in v.split(":")))
    p.add_argument("--contents", action="store_true")
    # Directories made in a set-group-ID folder keep the bit they inherit.
    p.add_argument("--setgid-dirs", action="store_true")
    p.add_argument("src")
    p.add_argument("dst")
    args = p.parse_args()
    out = []
    compare(args.src, args.dst, ".", args.owner, not args.contents, out, args.setgid_dirs)
    for line in out:
        print(line)
    return 1 if out else 0


if __name__ == "__main__":
    sys.exit(main())
