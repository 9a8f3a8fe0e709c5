#!/usr/bin/env python3
"""A reader of the destination while a mirror rewrites it: another process
opens and reads every changed file in a loop, as the main container reads a
shared volume that a sidecar keeps in step. With a mirror (--delete
--skip-unchanged) it must only ever find a file whole, old or new, never a
missing, short or mixed one; with --inplace, which writes into the old file,
it must catch one part-written at least once, so that the check is known to
see such a moment.

    readers.py TREECOPY
"""
import os
import shutil
import signal
import subprocess
import sys
import time
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from treetools import Results, run_c  # noqa

FILES = 12
OLD = b"o" * (4 << 20)
NEW = b"n" * ((4 << 20) + 4096)


def read_loop(d, stop, seen):
    """Reads every file of d until stop is set; notes what it finds."""
    while not stop.is_set():
        for i in range(FILES):
            try:
                with open(f"{d}/f{i}", "rb") as f:
                    data = f.read()
            except FileNotFoundError:
                seen["missing"] += 1
                continue
            if data == OLD or data == NEW:
                seen["whole"] += 1
            else:
                seen["part"] += 1


def mirror_while_read(binary, work, extra):
    """Mirrors s (every file changed) over d while reading d; what was seen."""
    s, d = f"{work}/s", f"{work}/d"
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(s)
    os.makedirs(d)
    for i in range(FILES):
        with open(f"{s}/f{i}", "wb") as f:
            f.write(NEW)
        with open(f"{d}/f{i}", "wb") as f:
            f.write(OLD)
    seen = {"whole": 0, "missing": 0, "part": 0}
    stop = threading.Event()
    reader = threading.Thread(target=read_loop, args=(d, stop, seen))
    reader.start()
    try:
        r = run_c([binary, "-a", "--delete", "--skip-unchanged"] + extra + [f"{s}/.", d])
    finally:
        stop.set()
        reader.join()
    ends_new = all(open(f"{d}/f{i}", "rb").read() == NEW for i in range(FILES))
    leftovers = [n for n in os.listdir(d) if n.startswith(".")]
    return r, seen, ends_new, leftovers


def stopped_mirror(binary, work):
    """A mirror stopped by SIGINT while it rewrites big files: it leaves no
    temporary file, and every file old or new, whole."""
    s, d = f"{work}/s", f"{work}/d"
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(s)
    os.makedirs(d)
    big_old, big_new = OLD * 4, NEW * 4
    for i in range(FILES * 3):
        with open(f"{s}/f{i}", "wb") as f:
            f.write(big_new)
        with open(f"{d}/f{i}", "wb") as f:
            f.write(big_old)
    p = subprocess.Popen([binary, "-a", "--delete", "--skip-unchanged", "-j", "2", f"{s}/.", d],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    time.sleep(0.2)
    p.send_signal(signal.SIGINT)
    _, err = p.communicate(timeout=120)
    problems = []
    if p.returncode not in (0, 130):
        problems.append(f"exit {p.returncode}: {err!r}")
    left = [n for n in os.listdir(d) if n.startswith(".")]
    if left:
        problems.append(f"temporary files left: {left}")
    for i in range(FILES * 3):
        data = open(f"{d}/f{i}", "rb").read()
        if data not in (big_old, big_new):
            problems.append(f"d/f{i} is neither the old file nor the new one ({len(data)} bytes)")
    if b"incomplete" in err:
        problems.append(f"names files incomplete though none is: {err!r}")
    return problems


def main():
    binary = os.path.abspath(sys.argv[1])
    base = tempfile.mkdtemp(prefix="treecopy-readers.")
    res = Results()
    try:
        problems = []
        for _ in range(3):
            r, seen, ends_new, leftovers = mirror_while_read(binary, f"{base}/w", [])
            if r.returncode != 0 or not ends_new or leftovers:
                problems.append(f"exit {r.returncode} {r.stderr!r}, whole at the end: {ends_new}, left: {leftovers}")
            if seen["missing"] or seen["part"]:
                problems.append(f"a reader found files missing or part-written: {seen}")
        res.check("a mirror: readers find every changed file whole, old or new", problems)

        res.check("a mirror stopped by SIGINT: no temporary file left, every file whole",
                  stopped_mirror(binary, f"{base}/w"))

        caught = None
        for _ in range(5):
            r, seen, ends_new, _ = mirror_while_read(binary, f"{base}/w", ["--inplace"])
            if seen["missing"] or seen["part"]:
                caught = seen
                break
        res.check("--inplace: a reader catches a file part-written (the check sees such moments)",
                  [] if caught else ["never caught one in five runs"])
    finally:
        shutil.rmtree(base, ignore_errors=True)
    return res.finish()


if __name__ == "__main__":
    sys.exit(main())
