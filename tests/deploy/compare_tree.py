#!/usr/bin/env python3
"""Checks a copied tree against its source, entry by entry.

usage: compare_tree.py [--uid U] [--gid G] [--umask M] SRC DST

Regular files and directories must match in kind, all twelve mode bits, owner,
group, access and modification times to the nanosecond, and (files) bytes.
Symbolic links must hold the same text, belong to the copying user (U:G) and
carry the source link's times rounded up to the microsecond. Named pipes must
exist with the source's bits 0777 less the umask, owned by U. Nothing may be
missing or extra. Prints one line per difference; exit status 1 if any.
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


def round_up_us(ns):
    return -(-ns // 1000) * 1000


def compare(src, dst, args, rel, out):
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

    if ks in ("file", "dir"):
        want("mode", oct(stat.S_IMODE(d.st_mode)), oct(stat.S_IMODE(s.st_mode)))
        want("owner", (d.st_uid, d.st_gid), (s.st_uid, s.st_gid))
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
            compare(os.path.join(src, name), os.path.join(dst, name), args, os.path.join(rel, name), out)
    elif ks == "link":
        want("link text", os.readlink(dst), os.readlink(src))
        want("owner", (d.st_uid, d.st_gid), (args.uid, args.gid))
        want("atime", d.st_atime_ns, round_up_us(s.st_atime_ns))
        want("mtime", d.st_mtime_ns, round_up_us(s.st_mtime_ns))
    elif ks == "fifo":
        want("mode", oct(stat.S_IMODE(d.st_mode)), oct(stat.S_IMODE(s.st_mode) & 0o777 & ~args.umask))
        want("owner", d.st_uid, args.uid)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--uid", type=int, default=os.getuid())
    p.add_argument("--gid", type=int, default=os.getgid())
    p.add_argument("--umask", type=lambda v: int(v, 8), default=0o022)
    p.add_argument("src")
    p.add_argument("dst")
    args = p.parse_args()
    out = []
    compare(args.src, args.dst, args, os.path.basename(args.dst.rstrip("/")) or args.dst, out)
    for line in out:
        print(line)
    return 1 if out else 0


if __name__ == "__main__":
    sys.exit(main())
