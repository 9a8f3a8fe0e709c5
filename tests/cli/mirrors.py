#!/usr/bin/env python3
"""treecopy's mirrors against rsync's on the same fixtures: each row runs
treecopy and rsync (the reference) on fresh copies of its fixture and
compares their exit statuses, standard errors where both speak, and trees.

    mirrors.py TREECOPY

Needs root and rsync; exits 77 without root.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from treetools import expect, row, run_table, want  # noqa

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

ROWS = [
    # -- excluded names and removals ------------------------------------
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
    # -- entries of another kind ----------------------------------------
    # a destination that keeps whole seconds (ext4 with small inodes): a
    # re-run leaves what the first run copied, whose times are the
    # source's cut down
    row("mkdir s d; printf a > s/f; printf bb > s/g; truncate -s 8M img; mkfs.ext4 -q -I 128 img 2>/dev/null",
        "unshare --mount --propagation private bash -ec "
        "'mount -o loop img d; {cp} -a --skip-unchanged s/. d; {cp} -av --skip-unchanged s/. d'",
        needs="mount", expect=expect(not_named=["->"])),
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

if __name__ == "__main__":
    sys.exit(run_table(ROWS, "mirrors"))
