#!/usr/bin/env python3
"""Checks a copied tree against its source, entry by entry.

usage: compare_tree.py [--uid U] [--gid G] [--umask M] SRC DST
       compare_tree.py --archive [--owner U:G] [--contents] [--setgid-dirs] SRC DST

Regular files and directories must match in kind, all twelve mode bits, owner,
group, access and modification times to the nanosecond, and (files) bytes.
By the launcher's rules, symbolic links must hold the same text, belong to the
copying user (U:G) and carry the source link's times rounded up to the
microsecond, and named pipes must exist with the source's bits 0777 less the
umask, owned by U.

--archive checks the rules of treecopy -a (and cp -a) instead: links and
pipes are kept as files are (mode, owner, times to the nanosecond). --owner
gives the owner every entry has instead of the source's (a copy by a user who
may not give entries away); --contents leaves out the attributes of DST itself
(a folder that existed and kept its own); --setgid-dirs expects directories
below DST to carry the set-group-ID bit they inherit.

Nothing may be missing or extra. Prints one line per difference; exit status
1 if any.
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


def compare_attributes(s, d, ks, args, want):
    """The mode, owner and times each kind must carry."""
    archive = args.archive or ks in ("file", "dir")
    if archive:
        if ks != "link":
            extra = stat.S_ISGID if args.setgid_dirs and ks == "dir" else 0
            want("mode", oct(stat.S_IMODE(d.st_mode)), oct(stat.S_IMODE(s.st_mode) | extra))
        want("owner", (d.st_uid, d.st_gid), args.owner or (s.st_uid, s.st_gid))
        want("atime", d.st_atime_ns, s.st_atime_ns)
        want("mtime", d.st_mtime_ns, s.st_mtime_ns)
    elif ks == "link":
        want("owner", (d.st_uid, d.st_gid), (args.uid, args.gid))
        want("atime", d.st_atime_ns, round_up_us(s.st_atime_ns))
        want("mtime", d.st_mtime_ns, round_up_us(s.st_mtime_ns))
    elif ks == "fifo":
        want("mode", oct(stat.S_IMODE(d.st_mode)), oct(stat.S_IMODE(s.st_mode) & 0o777 & ~args.umask))
        want("owner", d.st_uid, args.uid)


def compare(src, dst, args, rel, out, top=False):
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

    if not (top and args.contents):
        compare_attributes(s, d, ks, args, want)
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


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--uid", type=int, default=os.getuid())
    p.add_argument("--gid", type=int, default=os.getgid())
    p.add_argument("--umask", type=lambda v: int(v, 8), default=0o022)
    p.add_argument("--archive", action="store_true")
    p.add_argument("--owner", type=lambda v: tuple(int(x) for x in v.split(":")))
    p.add_argument("--contents", action="store_true")
    p.add_argument("--setgid-dirs", action="store_true")
    p.add_argument("src")
    p.add_argument("dst")
    args = p.parse_args()
    out = []
    compare(args.src, args.dst, args, os.path.basename(args.dst.rstrip("/")) or args.dst, out, top=True)
    for line in out:
        print(line)
    return 1 if out else 0


if __name__ == "__main__":
    sys.exit(main())
