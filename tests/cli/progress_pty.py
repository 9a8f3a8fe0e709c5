#!/usr/bin/env python3
"""treecopy's progress line on a real terminal (a pseudo-terminal on standard
error), and a stop in the middle of a big file.

A copy of a tree holding a 1 GiB file, slowed to a few percent of a CPU by a
CPU cgroup so that it lasts, starts on a 40-column terminal that is widened to
200 columns (TIOCSWINSZ and SIGWINCH) half-way, then gets SIGINT:

- nothing is drawn in the first second; every line drawn fits the width of
  the moment (the last column left free), and the wider terminal gets longer
  lines;
- the bytes grow while the big file is copied, with no entry ending;
- the time left reads "ETA -" at first, then a time;
- SIGINT (sent once the copy runs at full speed again) ends the copy within
  a second (the figure is printed), with status 130 and one line naming the
  big file as incomplete, which it is, cut short; the same
  command run again (on a terminal too) leaves what cp -a leaves.

A copy shorter than a second draws nothing at all.

    progress_pty.py TREECOPY

Needs root (cgroups, owners); exits 77 without it.
"""
import fcntl
import os
import pty
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from treetools import MiB, Builder, Results, compare, needs_root, outcome, record, remove, run  # noqa: E402

BIG = 1024 * MiB
CPU_SHARE = (1000, 20000)  # microseconds of CPU per period: 5%


class SlowCpu:
    """A CPU cgroup of its own (cgroup v1 or v2) that holds whatever runs in
    it to CPU_SHARE; None where neither offers a CPU limit."""

    @staticmethod
    def make():
        quota, period = CPU_SHARE
        name = f"treecopy-progress-{os.getpid()}"
        v1, v2 = "/sys/fs/cgroup/cpu", "/sys/fs/cgroup"
        try:
            if os.path.exists(f"{v1}/cpu.cfs_quota_us"):
                path = f"{v1}/{name}"
                os.mkdir(path)
                SlowCpu.write(f"{path}/cpu.cfs_period_us", period)
                SlowCpu.write(f"{path}/cpu.cfs_quota_us", quota)
                return SlowCpu(path)
            with open(f"{v2}/cgroup.subtree_control") as f:
                if "cpu" not in f.read().split():
                    return None
            path = f"{v2}/{name}"
            os.mkdir(path)
            SlowCpu.write(f"{path}/cpu.max", f"{quota} {period}")
            return SlowCpu(path)
        except OSError as e:
            print(f"no CPU cgroup: {e}")
            return None

    @staticmethod
    def write(path, value):
        with open(path, "w") as f:
            f.write(str(value))

    def __init__(self, path):
        self.path = path

    def argv(self, argv):
        """ARGV run inside the cgroup (the shell joins it, then becomes ARGV)."""
        return ["sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"', self.path] + argv

    def release(self, pid):
        """Lets PID run at full speed again (in the cgroup above)."""
        SlowCpu.write(f"{os.path.dirname(self.path)}/cgroup.procs", pid)

    def remove(self):
        try:
            os.rmdir(self.path)
        except OSError:
            pass


class Terminal:
    """A pseudo-terminal of COLS columns as a program's standard error; what
    the program writes is kept with the time it was read."""

    def __init__(self, cols):
        self.master, slave = pty.openpty()
        tty.setraw(slave)  # no "\n" -> "\r\n": every "\r" read is the program's
        self.size(cols)
        self.slave = slave
        self.chunks = []  # (seconds since start, bytes)
        self.start = None

    def size(self, cols):
        fcntl.ioctl(self.master, termios.TIOCSWINSZ, struct.pack("HHHH", 24, cols, 0, 0))

    def spawn(self, argv):
        self.start = time.monotonic()
        self.p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.slave)
        os.close(self.slave)
        self.reader = threading.Thread(target=self.read)
        self.reader.start()
        return self.p

    def read(self):
        while True:
            try:
                data = os.read(self.master, 65536)
            except OSError:  # EIO once the program is gone
                break
            if not data:
                break
            self.chunks.append((time.monotonic() - self.start, data))

    def resize(self, cols):
        self.size(cols)
        self.p.send_signal(signal.SIGWINCH)

    def finish(self, timeout=600):
        status = self.p.wait(timeout=timeout)
        self.reader.join(timeout=30)
        os.close(self.master)
        return status

    def text(self, since=0.0, until=float("inf")):
        return b"".join(d for t, d in self.chunks if since <= t < until).decode(errors="replace")


def drawn(text):
    """The progress lines in what was written: the pieces between "\\r\\033[K",
    "\\r" and "\\n", less the messages ("treecopy: ...")."""
    pieces = re.split(r"\r\033\[K|\r|\n", text)
    return [p for p in pieces if p and not p.startswith("treecopy: ")]


def big_file(b, rel, size):
    """A dense file of SIZE bytes: a random MiB, numbered, over and over."""
    path = b.p(rel)
    block = random.Random(rel).randbytes(MiB)
    with open(path, "wb") as f:
        for i in range(size // MiB):
            f.write(struct.pack("<Q", i) + block[8:])
    b.paths.append(path)
    b.later.append((path, None, 0o640))
    return path


LINE = re.compile(r"^(\d+)/(\d+)(?: entries)?, ([\d.]+ ?[KMGTP]?i?B?)/")


def moved_inside_a_file(lines):
    """Problems unless some three lines in a row show the same entries done,
    short of those found, and growing bytes."""
    rows = [m.groups()[:3] for m in map(LINE.match, lines) if m]
    for a, b, c in zip(rows, rows[1:], rows[2:]):
        if a[0] == b[0] == c[0] and a[0] != a[1] and len({a[2], b[2], c[2]}) == 3:
            return []
    return [f"no three lines with the same entries done and growing bytes: {lines[:12]!r}"]


def fits(lines, width, what):
    return [f"{what}: {len(line)} columns, more than {width - 1}: {line!r}" for line in lines if len(line) >= width]


def stop_line(err, dest):
    want = f"treecopy: stopped by SIGINT: '{dest}' is incomplete; run the same command again to finish"
    lines = [line for line in re.split(r"\r\033\[K|\r|\n", err) if line.startswith("treecopy: ")]
    return [] if lines == [want] else [f"messages {lines!r}, expected [{want!r}]"]


def long_copy(binary, slow, b, out, ref, res):
    """The slowed copy: 40 columns, then 200, then SIGINT; then the re-run."""
    argv = [binary, "-a", f"{b.root}/.", out]
    term = Terminal(40)
    p = term.spawn(slow.argv(argv))
    # Timed from the first line, however slowly the program starts (under
    # a sanitizer, say): the time left shows once two seconds have passed.
    while not term.chunks and p.poll() is None:
        time.sleep(0.05)
    time.sleep(1.8)
    widened = time.monotonic() - term.start
    term.resize(200)
    time.sleep(1.2)
    if p.poll() is not None:
        term.finish()
        res.check("the slowed copy lasts until SIGINT", [f"ended first, status {p.returncode}"])
        return
    # At full speed, so that the figure is the program's own, not the limit's;
    # the rest of the file would still take a while to copy.
    slow.release(p.pid)
    p.send_signal(signal.SIGINT)
    sent = time.monotonic()
    status = term.finish()
    ended = time.monotonic() - sent
    # The stop's message marks the end of the copy: a sanitizer's runtime
    # may linger a second at exit.
    told = [t for t, d in term.chunks if b"stopped by SIGINT" in d]
    took = told[0] - (sent - term.start) if told else ended
    all_lines = drawn(term.text())
    narrow, wide = drawn(term.text(until=widened)), drawn(term.text(since=widened + 0.6))

    first = term.chunks[0][0] if term.chunks else 0.0
    res.check(f"nothing drawn in the first second (first output at {first:.2f} s)",
              [] if first >= 1.0 else ["drawn too soon, or never"])
    problems = fits(narrow, 40, "40 columns") + fits(wide, 200, "200 columns")
    if not narrow or not wide:
        problems.append(f"{len(narrow)} lines at 40 columns, {len(wide)} at 200")
    elif max(map(len, wide)) <= 40:
        problems.append(f"no line wider than 40 columns after the resize: {wide[-3:]!r}")
    res.check("lines fit 40 columns, then 200 after a resize with SIGWINCH", problems)
    res.check("bytes grow inside the big file", moved_inside_a_file(all_lines))
    etas = [m.group(1) for m in (re.search(r"ETA (\S+)", line) for line in all_lines) if m]
    problems = [] if etas and etas[0] == "-" and any(re.fullmatch(r"\d+:\d\d", e) for e in etas) else [
        f"ETAs shown: {etas!r}, expected '-' first, then a time"]
    res.check("the time left: '-' until the rates stand, then a time", problems)

    print(f"SIGINT to its message: {took * 1000:.0f} ms, to exit: {ended * 1000:.0f} ms")
    text = term.text()
    problems = [] if status == 130 else [f"exit {status}, expected 130"]
    if took >= 1.0:
        problems.append(f"took {took:.2f} s to stop after SIGINT")
    problems += stop_line(text, f"{out}/big")
    if not re.search(r"\n(treecopy: [^\n]*\n)+$", text) or text.count("\n") < 2:
        problems.append(f"the drawn line and the message do not each end with a newline: {text[-300:]!r}")
    size = os.path.getsize(f"{out}/big") if os.path.exists(f"{out}/big") else -1
    if not 0 <= size < BIG:
        problems.append(f"big holds {size} bytes: not cut short")
    res.check(f"SIGINT in the big file: stops within a second ({took:.2f} s), 130, names it", problems)

    b.restore_times()  # as the stopped copy found them
    term = Terminal(80)
    term.spawn(argv)
    status, text = term.finish(), term.text()
    problems = [] if status == 0 else [f"exit {status}: {text[-300:]!r}"]
    if text and (not text.endswith("\n") or "treecopy:" in text):
        problems.append(f"wrote {text[-300:]!r}: no message, and a drawn line ends with a newline")
    res.check("the same command again, on a terminal: status 0, as cp -a", problems or compare(ref, record(out)))


def short_copy(binary, work, res):
    src, out = f"{work}/small", f"{work}/small-out"
    b = Builder(src)
    b.dir("d")
    for i in range(20):
        b.file(f"d/f{i}", b"x" * 1000)
    b.finish()
    term = Terminal(80)
    term.spawn([binary, "-a", src, out])
    status = term.finish()
    text = term.text()
    res.check("a copy shorter than a second draws nothing",
              ([] if status == 0 else [f"exit {status}"]) + ([f"drew {text!r}"] if text else []))


def main():
    needs_root()
    binary = os.path.abspath(sys.argv[1])
    os.umask(0o022)
    work = tempfile.mkdtemp(prefix="treecopy-progress.", dir="/dev/shm")
    res = Results()
    slow = SlowCpu.make()
    try:
        short_copy(binary, work, res)
        if slow is None:
            print("skipped: the slowed copy (no CPU cgroup to slow it)")
            return res.finish()
        src, out, ref_out = f"{work}/src", f"{work}/out", f"{work}/ref"
        b = Builder(src)
        b.file("a", b"first\n")
        b.dir("d")
        b.file("d/z", b"last\n" * 100)
        big_file(b, "big", BIG)
        b.finish()
        r = run(["cp", "-a", f"{src}/.", ref_out], timeout=600)
        if r.returncode != 0:
            res.check("reference cp -a", outcome(r))
            return res.finish()
        ref = record(ref_out)
        remove(ref_out)
        b.restore_times()
        long_copy(binary, slow, b, out, ref, res)
    finally:
        shutil.rmtree(work, ignore_errors=True)
        if slow is not None:
            slow.remove()
    return res.finish()


if __name__ == "__main__":
    sys.exit(main())
