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
    # -- entries of another kind ----------------------------------------
]

if __name__ == "__main__":
    sys.exit(run_table(ROWS, "mirrors"))
