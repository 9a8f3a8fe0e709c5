#!/usr/bin/env python3
"""treecopy stopped part-way through a tree that takes a while: killed with
SIGKILL, the same command run again must finish with status 0 and leave what
one clean run (and cp -a) leaves; SIGINT and SIGTERM end it with 130 and 143
after the entries already started (no partial file left), and a run after
that completes. Progress on a real terminal redraws one line and ends it.

    interrupted.py TREECOPY

Needs root (the tree has every kind of owner); exits 77 without it.
"""
import json
import os
import pty
import shutil
import signal
import subprocess
import sys
import threading
import time
import tty

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from treetools import (Builder, Results, add_acls, build_bulk, build_rich, compare, needs_root, outcome,  # noqa
                       record, remove, run, workdir)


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
                partial = record(out) if os.path.lexists(out) else {}
                for rel, e in partial.items():
                    if rel not in source:
                        problems.append(f"{rel!r} left in the destination, not in the source")
                    elif e.kind == "file" and e.size != source[rel].size:
                        problems.append(f"{rel!r}: {e.size} bytes, the source has {source[rel].size}")
                if len(partial) >= len(source):
                    problems.append(f"the copy was complete ({len(partial)} entries) when it was stopped")
            res.check(f"{sig.name} part-way: status {status_wanted}, no partial file", problems[:20])
            if status == status_wanted:
                res.check(f"{sig.name} part-way, then the same command: status 0, as cp -a",
                          rerun(f"run again after {sig.name}"))
            remove(out)

        # progress on a terminal: one line redrawn, ended with a newline
        master, slave = pty.openpty()
        tty.setraw(slave)  # no "\n" -> "\r\n": every "\r" read is the program's
        chunks = []

        def reader():
            while True:
                try:
                    data = os.read(master, 65536)
                except OSError:
                    break
                if not data:
                    break
                chunks.append(data)

        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=slave)
        os.close(slave)
        t = threading.Thread(target=reader)
        t.start()
        so, _ = p.communicate(timeout=600)
        t.join(timeout=30)
        os.close(master)
        b.restore_times()
        text = b"".join(chunks).decode(errors="replace")
        problems = [] if p.returncode == 0 else [f"exit {p.returncode}: {text[-300:]!r}"]
        if "\r" not in text or "\033[K" not in text:
            problems.append(f"no line redrawn with \\r and \\033[K: {text[:300]!r}")
        if not text.endswith("\n"):
            problems.append(f"does not end with a newline: {text[-200:]!r}")
        if not problems:
            problems = same_as_cp("with progress on a terminal")
        res.check("progress on a terminal", problems)
        remove(out)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return res.finish()


if __name__ == "__main__":
    sys.exit(main())
