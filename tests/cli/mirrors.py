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
from treetools import expect, row, run_table  # noqa

# s/ the source, d/ an earlier mirror of it, changed since.
ROWS = [
    # -- excluded names and removals ------------------------------------
    # -- several sources -------------------------------------------------
    # -- attributes the source no longer has ----------------------------
    # -- entries of another kind ----------------------------------------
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
