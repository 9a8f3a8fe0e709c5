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
                       stated, want)

# s/ the source, d/ an earlier mirror of it, changed since.

# Several sources, s1/ and s2/, no name in both but their directories: sub
# and sub/deep in both, only1 and only2 in one each; d/ holds what neither
# has at every depth, and an old only1 and only2 with more in them.
TWO = ("mkdir -p s1/sub/deep s2/sub/deep s1/only1 s2/only2 d/sub/deep d/only1 d/only2 d/gone/in; "
       "printf a > s1/a; printf b > s2/b; printf sa > s1/sub/a; printf sb > s2/sub/b; "
       "printf da > s1/sub/deep/a; printf db > s2/sub/deep/b; printf 1 > s1/only1/f; printf 2 > s2/only2/f; "
       "printf x > d/x; printf old > d/a; printf y > d/sub/y; printf z > d/sub/deep/z; printf g > d/gone/in/g; "
       "printf o > d/only1/o; printf o > d/only2/o")
# a third source, and names two of them hold
THREE = TWO + "; mkdir -p s3/sub; printf c > s3/c; printf sc > s3/sub/c; printf old > d/sub/c"
# the same names in both, with other contents and modes
BOTH = ("mkdir -p s1/sub s2/sub d/sub; printf one > s1/c; printf two > s2/c; printf one > s1/sub/c; "
        "printf two > s2/sub/c; chmod 700 s1/sub; chmod 750 s2/sub; printf old > d/c; printf x > d/sub/x")
# excluded names: in d only, in s2 and d, in a directory of both
EXCL = ("mkdir -p s1/sub s2/sub s1/cache d/sub d/cache; printf a > s1/sub/a; printf b > s2/sub/b; "
        "printf k > d/k.log; printf k > d/sub/k.log; printf x > s2/x.log; printf x > s2/sub/x.log; "
        "printf old > d/x.log; printf old > d/sub/x.log; printf e > d/sub/extra; printf c > d/cache/c")
# n a file in one source and a directory in the other
FILE_DIR = "mkdir -p s1 s2/n d; printf f > s1/n; printf in > s2/n/i; printf old > d/n; printf x > d/x"
DIR_FILE = "mkdir -p s1/n s2 d/n; printf in > s1/n/i; printf f > s2/n; printf old > d/n/old"
# d made anew as a copy of the sources {0}, then given their access times
# again (the copy's reading moved them)
UP_TO_DATE = "rm -r d; mkdir d; cp -a {0} d; cp -a --attributes-only {0} d"
# rsync's habit: s/ (the contents, to rsync) into the existing d
HABIT = "mkdir -p s/sub t d; printf a > s/a; printf b > s/sub/b; printf t > t/t; printf old > d/old"
HABIT_WARNING = r"treecopy: warning: 's/' copies the directory itself into 'd'; use 's/\.' to mirror its contents"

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
           says=[r"treecopy: cannot overwrite directory 'd/\./k' with non-directory"],
           ref_says=["could not make way for new symlink: k"],
           keeps=["d/k/x.log", "d/k/deep/z.log"], mtimes=["d"], note="a link"),
    mirror(IN_THE_WAY.format(make="mkfifo s/k"), "{cp} -a --delete --exclude='*.log' s/. d",
           ref="rsync -a --delete --exclude='*.log' s/ d/",
           says=[r"treecopy: cannot overwrite directory 'd/\./k' with non-directory"],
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
    # the union of the sources, at every depth: one source's pass keeps
    # what another holds at the same place
    row(TWO, "{cp} -a --delete s1/. s2/. d", ref="rsync -a --delete s1/ s2/ d/", needs="rsync"),
    row(TWO, "{cp} -a --delete -t d s1/. s2/.", ref="rsync -a --delete s1/ s2/ d/", needs="rsync"),
    row(TWO, "{cp} -a --delete s2/. s1/. d", ref="rsync -a --delete s2/ s1/ d/", needs="rsync"),
    row(THREE, "{cp} -a --delete s1/. s2/. s3/. d", ref="rsync -a --delete s1/ s2/ s3/ d/", needs="rsync"),
    row(TWO, "{cp} -a --delete s1/. s2 d", ref="rsync -a --delete s1/ s2 d/", needs="rsync",
        note="the second into d/s2"),
    row(EXCL, "{cp} -a --delete --exclude='*.log' --exclude=cache/ s1/. s2/. d",
        ref="rsync -a --delete --exclude='*.log' --exclude=cache/ s1/ s2/ d/", needs="rsync"),
    row(EXCL, "{cp} -a --delete-excluded --exclude='*.log' --exclude=cache/ s1/. s2/. d",
        ref="rsync -a --delete --delete-excluded --exclude='*.log' --exclude=cache/ s1/ s2/ d/", needs="rsync"),
    row(FILE_DIR, "{cp} -a --delete s1/. s2/. d", ref="rsync -a --delete s1/ s2/ d/", needs="rsync",
        note="a file, then a directory"),
    # over an up-to-date mirror of them, nothing is removed to be copied again
    row(TWO, "{cp} -av --delete --skip-unchanged s1/. s2/. d", after=UP_TO_DATE.format("s1/. s2/."),
        note="up to date",
        expect=expect(0, [], same=["d/a", "d/b", "d/sub/a", "d/sub/b", "d/sub/deep/b", "d/only1/f", "d/only2/f"],
                      not_named=[r"removed .*"])),
    row(TWO, "{cp} -av --delete --skip-unchanged s1/. s2 d", after=UP_TO_DATE.format("s1/. s2"),
        note="up to date", expect=expect(0, [], same=["d/a", "d/s2/b", "d/s2/sub/b"], not_named=[r"removed .*"])),
    # where two hold a name, the later source wins, as each source writes
    # over what came before (rsync keeps the first, and a directory over a
    # file whatever the order)
    row(BOTH, "{cp} -a --delete s1/. s2/. d", note="the later wins",
        expect=expect(0, [], {"d/c": want("file", data=b"two"), "d/sub": want("dir", 0o750),
                              "d/sub/c": want("file", data=b"two"), "d/sub/x": None})),
    # a later name of a hard-linked file, whose first copy a later source
    # replaced by a pipe: a copy of its own, never a link to the pipe
    row("mkdir s1 s2 d; printf linked > s1/-; ln s1/- s1/z; ln s1/- s2/y; mkfifo s2/-",
        "{cp} -a --delete s1/. s2/. d", note="a first copy replaced",
        expect=expect(0, [], {"d/-": want("fifo"), "d/y": want("file", data=b"linked"),
                              "d/z": want("file", data=b"linked")})),
    row(DIR_FILE, "{cp} -a --delete s1/. s2/. d", note="a directory, then a file",
        expect=expect(0, [], {"d/n": want("file", data=b"f")})),
    # "s/" copies s itself into an existing d, as cp's rules say, and says
    # so with --delete, where rsync's habit reads it as s's contents
    row(HABIT, "{cp} -a --delete s/ d",
        expect=expect(0, [HABIT_WARNING], {"d/s/a": want("file", data=b"a"), "d/s/sub/b": want("file", data=b"b"),
                                           "d/old": want("file", data=b"old"), "d/a": None})),
    row(HABIT, "{cp} -a --delete-excluded s/ d", expect=expect(0, [HABIT_WARNING], {"d/s/a": want("file")})),
    row(HABIT, "{cp} -a --delete -t d s/", expect=expect(0, [HABIT_WARNING], {"d/s/a": want("file")})),
    row(HABIT, "{cp} -a --delete s/ t/ d",
        expect=expect(0, [HABIT_WARNING, r"treecopy: warning: 't/' copies the directory itself into 'd'; "
                                         r"use 't/\.' to mirror its contents"],
                      {"d/s/a": want("file"), "d/t/t": want("file")})),
    row(HABIT, "{cp} -aq --delete s/ d", expect=expect(0, [], {"d/s/a": want("file"), "d/old": want("file")})),
    # no warning: without --delete, for s/., a new destination, -T
    row(HABIT, "{cp} -a s/ d"),
    row(HABIT, "{cp} -a --delete s/. d", ref="rsync -a --delete s/ d/", needs="rsync"),
    row(HABIT, "{cp} -a --delete s/ n", ref="rsync -a --delete s/ n/", needs="rsync"),
    row(HABIT, "{cp} -a --delete -T s/ d", ref="rsync -a --delete s/ d/", needs="rsync"),
    # -- attributes the source no longer has ----------------------------
    # d/, an earlier mirror of s/, since when s/ lost the ACL of s/f and the
    # access and default ACLs of s/dir, and d/ gained what s/ never had:
    # user.*, trusted.* and ACLs on a file, a directory and a pipe, a
    # capability, trusted.* on a link. It all goes, from files left as they
    # are and written over alike; new entries in d/dir keep nothing of its
    # default ACL, which is still there while they are made. s/f keeps one.
    *[row("mkdir -p s/dir/sub; printf f > s/f; printf g > s/g; printf c > s/c; printf k > s/dir/k; mkfifo s/p; "
          "ln -s f s/l; setfacl -m u:1234:r s/f; setfacl -m u:1234:rx s/dir; setfacl -d -m u:1234:rx s/dir; "
          "setfattr -n user.keep -v 1 s/f; cp -a s d; setfacl -b s/f s/dir; "
          "printf n > s/dir/new; mkdir s/dir/newdir; mkfifo s/dir/newpipe; "
          "setfattr -n user.only -v 1 d/g; setfattr -n trusted.only -v 1 d/g; setfacl -m u:1234:rw d/g; "
          "setfattr -n user.only -v 1 d/dir/sub; setfacl -m u:1234:r d/p; setfattr -h -n trusted.only -v 1 d/l; "
          "setfattr -n security.capability -v 0x0100000200040000000000000000000000000000 d/c",
          cmd, ref="rsync -aAX --delete s/ d/", needs="rsync", after=after, note=note)
      for cmd, after, note in (
          ("{cp} -a --delete --skip-unchanged s/. d", "for f in f g c dir/k; do touch -r s/$f d/$f; done",
           "unchanged files left"),
          ("{cp} -a --delete --skip-unchanged s/. d", None, "files written over"),
          ("{cp} -a --delete s/. d", None, None))],
    # Read-only files with user.* attributes, the user's own (uid 1000, the
    # tests' user), copied by the user: made read-only before their
    # attributes were set, they would lose them. Over an earlier mirror,
    # unchanged, s/rw's attribute changed and d/ro has one s/ro lacks.
    *[row("mkdir -p s/sub; printf r > s/ro; printf r > s/sub/ro; printf w > s/rw; "
          "setfattr -n user.note -v 1 s/ro; setfattr -n user.note -v 2 s/sub/ro; setfattr -n user.note -v 3 s/rw; "
          "setfacl -m u:1234:r s/sub/ro; chmod 444 s/ro s/sub/ro" + earlier + "; chown -R 1000:1000 .",
          "{cp} -a --delete --skip-unchanged s/. d", ref="rsync -aAX --delete s/ d/", needs="rsync", user=1000,
          after=after, note=note)
      for earlier, after, note in (
          ("", None, None),
          ("; cp -a s d; setfattr -n user.note -v 0 s/rw; setfattr -n user.gone -v 1 d/ro",
           "for f in ro sub/ro rw; do touch -r s/$f d/$f; done", "over an earlier mirror, unchanged"))],
    # -- entries of another kind ----------------------------------------
    # as the owner, not root: a read-only directory with entries where the
    # source now has a file, and one the source no longer has
    row("mkdir -p s d/x d/gone; printf n > s/x; printf f > d/x/f; printf g > d/gone/g; chown -R 1000:1000 s d; "
        "chmod 555 d/x d/gone",
        "{cp} -a --delete --skip-unchanged s/. d", ref="rsync -a --delete s/ d/", needs="rsync", user=1000),
    # a destination that keeps whole seconds (ext4 with small inodes): a
    # re-run leaves what the first run copied, whose times are the
    # source's cut down
    row("mkdir s d; printf a > s/f; printf bb > s/g; truncate -s 8M img; mkfs.ext4 -q -I 128 img >/dev/null 2>&1",
        "unshare --mount --propagation private bash -ec "
        "'mount -o loop img d; {cp} -a --skip-unchanged s/. d; {cp} -av --skip-unchanged s/. d'",
        needs="mount", expect=expect(not_named=["->"])),
    # another file system mounted below the destination, whose listing
    # takes more than one read: every extra entry in it is found
    row("mkdir -p s/m d/m; printf k > s/m/keep",
        "unshare --mount --propagation private bash -ec 'mount -t ramfs r d/m; "
        "for i in $(seq 2000); do : > d/m/an-extra-entry-with-a-long-name-$i; done; "
        "{cp} -a --delete --skip-unchanged s/. d; ls -A d/m > left'",
        needs="mount", expect=expect(0, [], {"left": want("file", data=b"keep\n")})),
    # as the owner, not root: a source file that may not be read, equal to
    # its copy by size and time, is never opened (only its mode is set)
    row("mkdir s d; printf data > s/f; printf data > d/f; chown -R 1000:1000 s d; chmod 000 s/f",
        "{cp} -a --delete --skip-unchanged s/. d", ref="rsync -a --delete s/ d/", needs="rsync", user=1000,
        after="touch -d 2001-01-01 s/f d/f"),
    # a hard-linked group equal to its copy is left as it is, with a name
    # the mirror keeps (excluded) still linked to it
    row("mkdir s; printf a > s/a; ln s/a s/a2; cp -a s d; ln d/a d/keep.log",
        "{cp} -a --delete --skip-unchanged --exclude='*.log' s/. d", after="touch -d 2001-01-01 s/a d/a",
        expect=expect(same=["d/a", "d/a2", "d/keep.log"])),
    row("mkdir s; printf a > s/a; ln s/a s/a2; cp -a s d; ln d/a d/keep.log",
        "{cp} -a --delete --skip-unchanged --exclude='*.log' s/. d",
        ref="rsync -aH --delete --exclude='*.log' s/ d/", needs="rsync", after="touch -d 2001-01-01 s/a d/a"),
    # as the owner of both trees, not root: a changed file whose copy is
    # read-only, and a read-only directory that gained and lost an entry
    row("mkdir -p s/ro d/ro; printf new > s/f; printf old-and-longer > d/f; chmod 444 s/f d/f; "
        "printf n > s/ro/new; printf x > d/ro/gone; chown -R 1000:1000 s d; chmod 555 s/ro d/ro",
        "{cp} -a --delete --skip-unchanged s/. d", ref="rsync -a --delete s/ d/", needs="rsync", user=1000),
    # a pipe where the source now has a file, and the other way round; a
    # directory where a pipe goes, a pipe where a directory goes
    row("mkdir -p s d/r/deep s/t; printf x > s/p; mkfifo d/p; mkfifo s/q; printf y > d/q; mkfifo s/r; mkfifo d/t",
        "{cp} -a --delete --skip-unchanged s/. d", ref="rsync -a --delete s/ d/", needs="rsync"),
    row("mkdir -p s d; printf x > s/p; mkfifo d/p", "{cp} -a --delete s/. d", ref="rsync -a --delete s/ d/",
        needs="rsync", note="without --skip-unchanged"),
]


def check(r, w, tc):
    """A mirror() row side by side with rsync; any other row as the runner
    runs it."""
    if "says" in r:
        return mirrored(r, w, tc)
    return stated(r, w, tc) if "expect" in r else differential(r, w, tc)


if __name__ == "__main__":
    sys.exit(run_table(ROWS, "mirrors", check))
