#!/usr/bin/env python3
"""treecopy -a against GNU cp -a: each command form is run by both into fresh
destinations, and the two results must match entry by entry (kind, all mode
bits, owner, access and modification times to the nanosecond, link text,
bytes, allocated blocks of sparse files, hard-link groups, extended
attributes including capabilities and ACLs). Where a second run of the same
command is meaningful (the destination is a name the first run filled), it
runs again over the complete copy and must leave the same tree.

    differential.py TREECOPY

Needs root (owners, capabilities); exits 77 without it.
"""
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from treetools import (Builder, Results, add_acls, build_linked_specials, build_rich, build_small,  # noqa
                       compare, needs_root, outcome, partition, put_back_times, record, remove, run, run_c,
                       workdir)


def older_copy(src, old):
    """A copy of the source as it might have been earlier: other bytes, sizes,
    modes, owners, times, link texts, attributes; hard links not yet made; a
    sparse file still written out in full. (No attribute the source lacks:
    cp -a leaves those on a file it overwrites, and so may treecopy.)"""
    run(["cp", "-a", src.root, old], check=True)
    src.restore_times()
    for rel, data in (("plain.txt", b"older, longer contents\n" * 10), ("random.bin", b"short"),
                      ("names/with space", b""), ("hard/sub/two", b"not yet a link\n"),
                      ("sparse/two-segments", b"\1" * (9 << 20))):
        os.unlink(f"{old}/{rel}")  # hard/sub/two: no longer one of the group
        with open(f"{old}/{rel}", "wb") as f:
            f.write(data)
    os.chmod(f"{old}/exec.sh", 0o600)
    os.chown(f"{old}/owned-user", 0, 0)
    os.chmod(f"{old}/dirs/d0555", 0o700)
    os.chmod(f"{old}/dirs/d1777", 0o755)
    os.unlink(f"{old}/links/relative")
    os.symlink("../elsewhere", f"{old}/links/relative")
    os.lchown(f"{old}/links/owned", 65534, 65534)
    os.removexattr(f"{old}/xattr/user", "user.one")
    os.setxattr(f"{old}/xattr/user", "user.binary", b"changed")
    os.removexattr(f"{old}/xattr/acl-file", "system.posix_acl_access")
    os.utime(f"{old}/empty", ns=(1, 2))
    os.utime(f"{old}/dirs", ns=(3, 4))
    return old


def main():
    needs_root()
    binary = os.path.abspath(sys.argv[1])
    work = workdir("differential")
    res = Results()
    try:
        fx = os.path.join(work, "fixture")
        src = build_rich(Builder(os.path.join(fx, "src")))
        add_acls(src)
        small = build_small(Builder(os.path.join(fx, "small")))
        specials = build_linked_specials(Builder(os.path.join(fx, "specials")))
        top = Builder(fx)
        top.paths = []
        top.file("file", b"one file\n", mode=0o4750, owner=(1000, 1000), xattrs=[("user.note", b"n")])
        top.link("link-to-src", "src")
        top.link("link-to-small", "small")
        top.link("link-to-file", "file")
        top.dir("outside", mode=0o750)
        top.file("outside/o", b"reached through a link\n")
        builders = [src, small, specials, top]
        for i, b in enumerate(builders):
            b.finish(seed=i)

        linked = set().union(*partition(record(src.root)))
        src.restore_times()
        old = older_copy(src, f"{fx}/old")
        S, S2, F = f"{fx}/src", f"{fx}/small", f"{fx}/file"
        L, L2, LF = f"{fx}/link-to-src", f"{fx}/link-to-small", f"{fx}/link-to-file"
        # name, destination first (False: absent, True: an empty directory,
        # "file": a file, "old": for treecopy a copy of an older source, for cp
        # absent: one clean run is the reference), cp's arguments (OUT = the
        # destination), treecopy's when they differ, what to compare (relative
        # to OUT; '' is OUT itself), run again, comparison switches.
        forms = [
            ("SRC DEST, DEST absent", False, ["-a", S, "OUT"], None, [""], False, {}),
            ("SRC DIR, DIR exists", True, ["-a", S, "OUT"], None, ["src"], True, {}),
            ("SRC/. DEST, DEST absent", False, ["-a", S + "/.", "OUT"], None, [""], True, {}),
            ("SRC/. DIR, DIR exists", True, ["-a", S + "/.", "OUT"], None, [""], True, {}),
            ("-T SRC DEST, DEST absent", False, ["-a", "-T", S, "OUT"], None, [""], True, {}),
            ("-T SRC DIR, DIR exists (empty)", True, ["-a", "-T", S, "OUT"], None, [""], True, {}),
            ("-t DIR SRC1 SRC2", True, ["-a", "-t", "OUT", S, S2], None, ["src", "small"], True, {}),
            ("SRC1 SRC2 DIR", True, ["-a", S, S2, "OUT"], None, ["src", "small"], True, {}),
            # hard/one, hard/sub/two and dirs/a/three are one file
            ("SRC1 SRC2 DIR, one file's names in both", True, ["-a", S + "/hard", S + "/dirs", "OUT"], None, [""],
             True, {"skip_top_times": True}),
            ("FILE DEST, DEST absent", False, ["-a", F, "OUT"], None, [""], True, {}),
            ("FILE DIR, DIR exists", True, ["-a", F, "OUT"], None, ["file"], True, {}),
            ("FILE over an existing file", "file", ["-a", F, "OUT"], None, [""], False, {}),
            ("SRC/. over a copy of an older source", "old", ["-a", S + "/.", "OUT"], None, [""], True, {}),
            ("symlink SRC (copied as a link)", False, ["-a", L, "OUT"], None, [""], False, {}),
            ("symlink to a file", False, ["-a", LF, "OUT"], None, [""], False, {}),
            ("-H symlink SRC (followed)", False, ["-a", "-H", L, "OUT"], None, [""], False, {}),
            ("-L symlink SRC (all followed)", False, ["-a", "-L", L2, "OUT"], None, [""], False, {}),
            ("hard-linked symlinks and pipes", False, ["-a", f"{fx}/specials", "OUT"], None, [""], False, {}),
            ("-L symlink to a file", False, ["-a", "-L", LF, "OUT"], None, [""], False, {}),
            # treecopy's own options, against plain cp -a
            ("-j 1", False, ["-a", S, "OUT"], ["-a", "-j", "1", S, "OUT"], [""], False, {}),
            ("--fsync", False, ["-a", S, "OUT"], ["-a", "--fsync", S, "OUT"], [""], False, {}),
            ("-dR --preserve=all", False, ["-a", S, "OUT"], ["-dR", "--preserve=all", S, "OUT"], [""], False, {}),
            ("options after operands", False, ["-a", S, "OUT"], [S, "OUT", "-a"], [""], False, {}),
            # without links kept, names of one inode are read one after the
            # other: the access time each copy gets depends on the order
            ("-rp (times of hard-linked names not compared)", False, ["-rp", S, "OUT"], None, [""], False,
             {"untimed": linked}),
            ("-r (times not compared)", False, ["-r", S, "OUT"], None, [""], False, {"times": False}),
        ]

        def restore():
            for b in builders:
                b.restore_times()

        def execute(argv0, args, out):
            """cp or treecopy (ARGV0) with ARGS, OUT the destination, as the
            fixture was first made; the fixture's times put back after."""
            restore()
            r = run_c(argv0 + [out if a == "OUT" else a for a in args], timeout=300)
            restore()
            return r

        def records(out, parts):
            # all lstat passes before any content is read (see treetools)
            return {p: record(os.path.join(out, p) if p else out) for p in parts}

        for i, (name, exists, args, tc_args, parts, again, how) in enumerate(forms):
            tc_args = tc_args or args
            ref_out, got_out = f"{work}/cp{i}", f"{work}/tc{i}"
            if exists is True:
                os.mkdir(ref_out)
                os.mkdir(got_out)
            elif exists == "file":
                for p in (ref_out, got_out):
                    with open(p, "wb") as f:
                        f.write(b"older and longer\n" * 1000)
                    os.chown(p, 1000, 65534)
                    os.chmod(p, 0o4600)
            elif exists == "old":
                r = run(["cp", "-a", old + "/.", got_out])
                assert r.returncode == 0, r.stderr
            r_ref = execute(["cp"], args, ref_out)
            if r_ref.returncode != 0:
                res.check(f"{name}: reference cp -a", outcome(r_ref))
                continue
            r_got = execute([binary], tc_args, got_out)
            problems = outcome(r_got)
            ref = got = None
            if not problems:
                ref, got = records(ref_out, parts), records(got_out, parts)
                for p in parts:
                    problems += [f"{p}/{line}" if p else line for line in compare(ref[p], got[p], **how)]
            res.check(f"{name}: treecopy {' '.join(a.replace(fx + '/', '') for a in tc_args)}", problems)
            if again and r_got.returncode == 0:
                first = set(problems)  # differences already reported
                for p in parts:
                    put_back_times(os.path.join(got_out, p) if p else got_out, got[p])
                r2 = execute([binary], tc_args, got_out)
                problems = outcome(r2)
                if not problems:
                    got2 = records(got_out, parts)
                    for p in parts:
                        problems += [f"{p}/{line}" if p else line for line in compare(ref[p], got2[p], **how)
                                     if (f"{p}/{line}" if p else line) not in first]
                res.check(f"{name}: second run over the complete copy", problems)
            remove(ref_out)
            remove(got_out)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return res.finish()


if __name__ == "__main__":
    sys.exit(main())
