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
from treetools import row, run_table  # noqa

# s/ the source, d/ an earlier mirror of it, changed since.
ROWS = [
    # -- excluded names and removals ------------------------------------
    # -- several sources -------------------------------------------------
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
]

if __name__ == "__main__":
    sys.exit(run_table(ROWS, "mirrors"))
