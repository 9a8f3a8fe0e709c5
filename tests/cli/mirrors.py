#!/usr/bin/env python3
"""treecopy's mirrors against rsync's on the same fixtures: each row runs
treecopy and rsync (the reference) on fresh copies of its fixture and
compares their exit statuses, standard errors where both speak, and trees.

    mirrors.py TREECOPY

Needs root and rsync; exits 77 without root.
"""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from treetools import (compare, differential, execute, expect, prepare, record, row, run_table,  # noqa
                       stated)

# s/ the source, d/ an earlier mirror of it, changed since.

# -- excluded names and removals: what rsync keeps and says, row by row.
#
# A mirror() row is run by rsync and by treecopy over fixtures of their
# own. Their statuses must agree (rsync's 0 is treecopy's 0; its 23, some
# files not transferred, treecopy's 1); each says what the row states
# (SAYS: treecopy's standard error, a pattern a line, in any order;
# REF_SAYS: patterns that some line rsync prints, on either stream, must
# match: the two word things their own way); their trees must be the same
# (kinds, modes, owners, contents), hold KEEPS, and give the paths of
# MTIMES the same modification time (access times move as the trees are
# read). IMMUTABLE: fixture paths made immutable (chattr +i) for the run,
# after their times are set, and mutable again after it.


def mirror(setup, cmd, ref, says=(), ref_says=(), keeps=(), mtimes=(), immutable=(), needs="rsync", **kw):
    return row(setup, cmd, ref=ref, needs=needs, says=list(says), ref_says=list(ref_says), keeps=list(keeps),
               mtimes=list(mtimes), immutable=list(immutable), **kw)


def unmatched(patterns, lines):
    """Patterns that no line of their own matches (each line serves one)."""
    free = list(lines)
    missing = []
    for p in patterns:
        hit = next((i for i, line in enumerate(free) if re.fullmatch(p, line)), None)
        if hit is None:
            missing.append(p)
        else:
            del free[hit]
    return missing, free


def chattr(w, flag, paths):
    for rel in paths:
        path = os.path.join(w, rel)
        if os.path.lexists(path):
            subprocess.run(["chattr", flag, path], check=True, timeout=60)


def mirrored(r, w, tc):
    """Row R run by rsync and by treecopy TC: the differences."""
    outcomes = []
    for prog, cmd in (("rsync", r["ref"]), (tc, r["cmd"])):
        prepare(r, w)
        chattr(w, "+i", r["immutable"])
        try:
            o = execute(r, w, prog, cmd)
            outcomes.append(o._replace(tree=record(w)))
        finally:
            chattr(w, "-i", r["immutable"])
    ref, got = outcomes
    problems = []
    status = {0: 0, 23: 1}.get(ref.status)
    if got.status != status:
        problems.append(f"exit {got.status}, expected {status} for rsync's {ref.status}")
    missing, extra = unmatched(r["ref_says"], (ref.out + ref.err).splitlines())
    problems += [f"rsync printed no line matching {p!r}" for p in missing]
    missing, extra = unmatched(r["says"], got.err.splitlines())
    problems += [f"treecopy's standard error has no line matching {p!r}" for p in missing]
    problems += [f"treecopy's standard error has {line!r}, not expected" for line in extra]
    untimed = set(ref.tree) | set(got.tree)
    problems += [f"tree: {line} (rsync's tree)" for line in compare(ref.tree, got.tree, untimed=untimed)]
    for rel in r["keeps"]:
        for who, tree in (("rsync", ref.tree), ("treecopy", got.tree)):
            if rel not in tree:
                problems.append(f"tree: {rel!r} not kept by {who}")
    for rel in r["mtimes"]:
        x, g = ref.tree.get(rel), got.tree.get(rel)
        if x is not None and g is not None and x.mtime != g.mtime:
            problems.append(f"tree: {rel!r}: mtime {g.mtime}, rsync's {x.mtime}")
    if problems:
        problems[:0] = [f"rsync:    exit {ref.status}, stdout {ref.out[-400:]!r}, stderr {ref.err!r}",
                        f"treecopy: exit {got.status}, stderr {got.err!r}"]
    return problems


# A mirror with excluded names (*.log, cache/) inside what goes: gone/ and
# only-logs/ (the source has neither), and in sub/; the source has excluded
# names of its own.
EXCLUDED_INSIDE = ("mkdir -p s/sub; printf a > s/a; printf b > s/sub/b; cp -a s d; printf x > d/sub/old.log; "
                   "printf s > d/sub/stale; mkdir -p d/gone/inner d/gone/cache d/gone/empty d/only-logs; "
                   "printf x > d/gone/x.log; printf y > d/gone/y; printf x > d/gone/inner/x.log; "
                   "printf z > d/gone/inner/z; printf c > d/gone/cache/c; printf x > d/only-logs/x.log; "
                   "printf l > s/new.log; mkdir s/sub/cache; printf c > s/sub/cache/c")
EXCLUDES = "--exclude='*.log' --exclude=cache/"
KEPT_INSIDE = ["d/gone/x.log", "d/gone/inner/x.log", "d/gone/cache/c", "d/only-logs/x.log", "d/sub/old.log"]
LEFT_WARNING = r"treecopy: warning: cannot remove 'd/\./(gone|only-logs)': it holds excluded entries"
# a directory k where the source has something else now (MAKE makes s/k),
# holding excluded names at two depths
IN_THE_WAY = ("mkdir -p s d/k/deep; printf a > s/a; {make}; printf x > d/k/x.log; printf y > d/k/y; "
              "printf x > d/k/deep/z.log; printf w > d/k/deep/w; printf l > s/new.log")
# an entry that cannot be removed (IMMUTABLE), beside one that can; in an
# extra directory too
STUCK = ("mkdir -p s/sub d/sub d/gone; printf a > s/sub/a; printf a > d/sub/a; printf o > d/sub/old; "
         "printf x > d/sub/extra; printf o > d/gone/old; printf x > d/gone/extra")
# s/sub, which the user cannot read whole (MODE), and what d/sub holds that
# s/sub may hold too
UNREAD = ("mkdir -p s/sub d/sub/old; printf f > s/sub/f; printf e > d/sub/extra; printf e > d/sub/old/e; "
          "chown -R 1000:1000 s d; chmod {mode} s/sub")
IO_ERROR = "IO error encountered -- skipping file deletion"

ROWS = [
    # -- excluded names and removals ------------------------------------
    # Excluded names are neither copied nor removed, at any depth: a
    # directory the source lacks stays, holding them (rsync: "cannot
    # delete non-empty directory", not a failure).
    mirror(EXCLUDED_INSIDE, f"{{cp}} -a --delete --skip-unchanged {EXCLUDES} s/. d",
           ref=f"rsync -a --delete {EXCLUDES} s/ d/",
           says=[LEFT_WARNING] * 2,
           ref_says=["cannot delete non-empty directory: gone", "cannot delete non-empty directory: only-logs",
                     "cannot delete non-empty directory: gone/inner"],
           keeps=KEPT_INSIDE, mtimes=["d", "d/sub", "d/only-logs", "d/gone/cache"]),
    mirror(EXCLUDED_INSIDE, f"{{cp}} -a --delete --delete-excluded {EXCLUDES} s/. d",
           ref=f"rsync -a --delete --delete-excluded {EXCLUDES} s/ d/", mtimes=["d", "d/sub"]),
    # ... nor where the source has a non-directory now: the directory
    # stays, the entry fails (rsync: "could not make way")
    mirror(IN_THE_WAY.format(make="printf k > s/k"), "{cp} -a --delete --exclude='*.log' s/. d",
           ref="rsync -a --delete --exclude='*.log' s/ d/",
           says=[r"treecopy: cannot overwrite directory 'd/\./k' with non-directory"],
           ref_says=["could not make way for new regular file: k"],
           keeps=["d/k/x.log", "d/k/deep/z.log"], mtimes=["d"], note="a file"),
    mirror(IN_THE_WAY.format(make="ln -s a s/k"), "{cp} -a --delete --exclude='*.log' s/. d",
           ref="rsync -a --delete --exclude='*.log' s/ d/",
           says=[r"treecopy: cannot create symbolic link 'd/\./k': File exists"],
           ref_says=["could not make way for new symlink: k"],
           keeps=["d/k/x.log", "d/k/deep/z.log"], mtimes=["d"], note="a link"),
    mirror(IN_THE_WAY.format(make="mkfifo s/k"), "{cp} -a --delete --exclude='*.log' s/. d",
           ref="rsync -a --delete --exclude='*.log' s/ d/",
           says=[r"treecopy: cannot create fifo 'd/\./k': File exists"],
           ref_says=["could not make way for new special file: k"],
           keeps=["d/k/x.log", "d/k/deep/z.log"], mtimes=["d"], note="a pipe"),
    mirror(IN_THE_WAY.format(make="printf k > s/k"), "{cp} -a --delete --delete-excluded --exclude='*.log' s/. d",
           ref="rsync -a --delete --delete-excluded --exclude='*.log' s/ d/", mtimes=["d"], note="a file"),
    # What -v and --json report: removals only of what was removed.
    row(EXCLUDED_INSIDE, f"{{cp}} -av --delete {EXCLUDES} s/. d",
        expect=expect(0, [LEFT_WARNING] * 2,
                      names=[rf"removed 'd/\./{p}'" for p in ("gone/y", "gone/inner/z", "gone/empty", "sub/stale")],
                      not_named=[r"removed .*\.log'", r"removed 'd/\./(gone|gone/inner|only-logs)'",
                                 r"removed 'd/\./gone/cache.*"])),
    row(EXCLUDED_INSIDE, f"{{cp}} -a --json --delete {EXCLUDES} s/. d",
        expect=expect(0, [LEFT_WARNING] * 2, names=[r'\{"ok": true, .*"removed_count": 4, .*']),
        note="--json"),
    row(EXCLUDED_INSIDE, f"{{cp}} -a --json --dry-run --delete {EXCLUDES} s/. d 2>/dev/null",
        expect=expect(0, unchanged=True,
                      names=[r'.*"removed_count": 4, .*'] + [rf'.*"removed": \[[^]]*"d/\./{p}"[^]]*\].*' for p in
                                                              ("gone/y", "gone/inner/z", "gone/empty", "sub/stale")],
                      not_named=[r'.*"removed": \[[^]]*"d/\./(gone|gone/inner|only-logs)"[^]]*\].*',
                                 r'.*"removed": \[[^]]*\.log"[^]]*\].*']),
        note="--json, a dry run"),
    # A removal that fails fails the run, and the directory still gets its
    # times after its entries.
    mirror(STUCK, "{cp} -a --delete s/. d", ref="rsync -a --delete s/ d/", immutable=["d/sub/old", "d/gone/old"],
           needs=("rsync", "immutable"),
           says=[r"treecopy: cannot remove 'd/\./(sub|gone)/old': Operation not permitted"] * 2,
           ref_says=[r"rsync: \[generator\] delete_file: unlink\((sub|gone)/old\) failed: Operation not permitted "
                     r"\(1\)"] * 2,
           keeps=["d/sub/old", "d/gone/old"], mtimes=["d", "d/sub"]),
    # A source directory not read whole is not pruned (rsync: "IO error
    # encountered -- skipping file deletion"): listed but not searchable
    # (every entry's status fails), or not listed at all.
    mirror(UNREAD.format(mode="0444"), "{cp} -a --delete s/. d", ref="rsync -a --delete s/ d/", user=1000,
           says=[r"treecopy: cannot stat 's/\./sub/f': Permission denied"],
           ref_says=[r'rsync: \[sender\] opendir ".*/s/sub" failed: Permission denied \(13\)', IO_ERROR],
           keeps=["d/sub/extra", "d/sub/old/e"], note="listed, not searchable"),
    mirror(UNREAD.format(mode="0000"), "{cp} -a --delete s/. d", ref="rsync -a --delete s/ d/", user=1000,
           says=[r"treecopy: cannot access 's/\./sub': Permission denied"],
           ref_says=[r'rsync: \[sender\] opendir ".*/s/sub" failed: Permission denied \(13\)', IO_ERROR],
           keeps=["d/sub/extra", "d/sub/old/e"], note="not listed"),
    # -- several sources -------------------------------------------------
    # -- attributes the source no longer has ----------------------------
    # -- entries of another kind ----------------------------------------
]


def check(r, w, tc):
    """A mirror() row side by side with rsync; any other row as the runner
    runs it."""
    if "says" in r:
        return mirrored(r, w, tc)
    return stated(r, w, tc) if "expect" in r else differential(r, w, tc)


if __name__ == "__main__":
    sys.exit(run_table(ROWS, "mirrors", check))
