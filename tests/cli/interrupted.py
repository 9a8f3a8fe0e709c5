#!/usr/bin/env python3
"""treecopy stopped part-way through a tree that takes a while: killed with
SIGKILL, the same command run again must finish with status 0 and leave what
one clean run (and cp -a) leaves; SIGINT and SIGTERM end it with 130 and 143
and one line that names the files cut short (the only partial files left),
and a run after that completes. (Progress on a terminal, and a stop inside
one big file: progress_pty.py.)

    interrupted.py TREECOPY

Needs root (the tree has every kind of owner); exits 77 without it.
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from treetools import (Builder, Results, add_acls, build_bulk, build_rich, compare, needs_root, outcome,  # noqa
                       record, remove, run, workdir)


STOP_LINE = re.compile(r"treecopy: stopped by (SIG[A-Z]+): (?:entries not yet started were left out"
                       r"|(.*) (?:is|are) incomplete); run the same command again to finish")


def cut_short(err, signame):
    """The paths the stop message names as incomplete, and problems with the
    message: one line, by the right signal, naming each file in full."""
    lines = err.splitlines()
    m = STOP_LINE.fullmatch(lines[0]) if len(lines) == 1 else None
    if not m or m.group(1) != signame:
        return set(), [f"stderr {err[:400]!r}: expected one line, stopped by {signame}"]
    named = m.group(2) or ""
    if " more" in named:
        return set(), [f"the message leaves files unnamed: {named!r}"]
    return set(re.findall(r"'([^']*)'", named)), []


def main():
    needs_root()
    binary = os.path.abspath(sys.argv[1])
    work = workdir("interrupted")
    res = Results()
    try:
        b = build_rich(Builder(f"{work}/src"))
        add_acls(b)
        build_bulk(b, "bulk", dirs=100, files=200, big_files=2)
        b.finish()
        src, out, ref_out = b.root, f"{work}/out", f"{work}/ref"
        r = run(["cp", "-a", "-T", src, ref_out], timeout=600)
        b.restore_times()
        if r.returncode != 0:
            res.check("reference cp -a", outcome(r))
            return res.finish()
        ref = record(ref_out)
        remove(ref_out)
        source = record(src)  # sizes of the source's files
        b.restore_times()
        argv = [binary, "-a", "-T", src, out]

        def same_as_cp(what):
            got = record(out)
            return [f"{what}: {line}" for line in compare(ref, got)]

        start = time.monotonic()
        r = run(argv, timeout=600)
        took = time.monotonic() - start
        b.restore_times()
        problems = outcome(r) or same_as_cp("clean run")
        res.check(f"clean run of the big tree ({took:.2f} s) as cp -a", problems)
        remove(out)

        def interrupt(sig, after, extra=()):
            """Starts the copy, sends SIG AFTER seconds; (status, stdout, stderr,
            problems). A copy that ended first is tried again, signalled sooner."""
            for _ in range(3):
                remove(out)
                p = subprocess.Popen(argv + list(extra), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL)
                time.sleep(after)
                ended = p.poll() is not None
                if not ended:
                    p.send_signal(sig)
                so, se = p.communicate(timeout=600)
                b.restore_times()
                if not ended:
                    return p.returncode, so, se.decode(errors="replace"), []
                after /= 3
            return (p.returncode, so, se.decode(errors="replace"),
                    [f"the copy ended (status {p.returncode}) before {after * 3:.3f} s"])

        def rerun(what):
            r = run(argv, timeout=600)
            b.restore_times()
            return outcome(r) or same_as_cp(what)

        for frac in (0.15, 0.4):
            status, _, _, problems = interrupt(signal.SIGKILL, frac * took)
            if not problems:
                problems = rerun(f"run again after SIGKILL at {frac * took:.2f} s")
            res.check(f"SIGKILL after {frac * took:.2f} s, then the same command: status 0, as cp -a", problems)
            remove(out)

        for sig, status_wanted in ((signal.SIGINT, 130), (signal.SIGTERM, 143)):
            status, so, se, problems = interrupt(sig, 0.25 * took, ["--json"])
            if not problems:
                if status != status_wanted:
                    problems.append(f"exit {status}, expected {status_wanted}; stderr {se[:300]!r}")
                try:
                    j = json.loads(so)
                    if j.get("interrupted") is not True or j.get("ok") is not False:
                        problems.append(f"--json: interrupted {j.get('interrupted')!r}, ok {j.get('ok')!r}")
                except ValueError as e:
                    problems.append(f"--json output is no JSON ({e}): {so[:200]!r}")
                cut, message_problems = cut_short(se, sig.name)
                problems += message_problems
                partial = record(out) if os.path.lexists(out) else {}
                for rel, e in partial.items():
                    if rel not in source:
                        problems.append(f"{rel!r} left in the destination, not in the source")
                    elif e.kind == "file" and e.size != source[rel].size and os.path.join(out, rel) not in cut:
                        problems.append(f"{rel!r}: {e.size} bytes, the source has {source[rel].size}, "
                                        f"and the message does not name it")
                for path in sorted(cut):
                    rel = os.path.relpath(path, out)
                    if rel not in partial or rel not in source or partial[rel].size >= source[rel].size:
                        problems.append(f"{path!r} named incomplete, but it is not a cut-short file")
                if len(partial) >= len(source) and not cut:
                    problems.append(f"the copy was complete ({len(partial)} entries) when it was stopped")
            cut_count = f", {len(cut)} cut short" if cut else ""
            res.check(f"{sig.name} part-way: status {status_wanted}, one line, partial files named{cut_count}",
                      problems[:20])
            if status == status_wanted:
                res.check(f"{sig.name} part-way, then the same command: status 0, as cp -a",
                          rerun(f"run again after {sig.name}"))
            remove(out)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return res.finish()


if __name__ == "__main__":
    sys.exit(main())
