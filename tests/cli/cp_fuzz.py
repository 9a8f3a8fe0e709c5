#!/usr/bin/env python3
"""treecopy against GNU cp on random fixtures and random cp command lines.

    cp_fuzz.py TREECOPY [--seed N] [--count N] [--seconds S] [--case N]... [--no-shrink]

Each case is a random fixture (a bash script made from a seeded
random.Random): a source tree s (and sometimes a second one, t, and links
to them), and things already in the way at the names the copy goes to
(files, directories, links of every sort, pipes, devices, hard links,
read-only files, backups); then a random cp command line (options in any
combination, every form of operands, VERSION_CONTROL and
SIMPLE_BACKUP_SUFFIX, answers for -i). The fixture is made in one work
directory, cp runs there, the result is recorded; then the same fixture is
made again at the same path and treecopy runs with the same command line.

Compared, in the C locale and with the program's name left out of the
messages: the exit statuses (0 or not), the whole work directory afterwards
(sources and destinations: kinds, bytes, blocks allocated, modes, owners,
link texts, which names share an inode, extended attributes and ACLs,
modification times to the nanosecond where one of the two kept an old one,
access times where one of the two set one), standard error and the -v lines
on standard output (as sets of lines: treecopy copies several entries at
once; -i gets the same answer to every question). Each difference is
classed (status, data, attributes, message) and tagged with what it is
about: "attributes: mode (a new dir)", "message: treecopy alone: <its words,
names left out>".

The fixture's entries are modified years ago and accessed a day ahead (an
access time later than the change time, and less than a day old, is one
that reading leaves alone): a program that takes a source's times before
reading it or after gets the same ones, whatever order it copies in.

What treecopy's manual lists under DIFFERENCES FROM CP is taken out, for
the entries it is about only:
- a symbolic link found below a top destination, which cp writes through
  and treecopy replaced;
- a pipe or device below a top destination where a file goes, which cp
  writes into and treecopy left, naming it in a message;
- a device node at a destination (at any depth), which treecopy never
  removes, replaces or changes;
  (with any of these, the backups of the entry and the copies of the
  source's other names, which cp links to what it left there);
- "'A' and 'B' are the same file" from treecopy where, before the copy, A
  and B were one inode or A led to B: B (and its backups) as cp left it;
- an existing set-group-ID directory as the top destination keeping its
  owner, group and mode (with a warning);
- a pipe or device named as the destination keeping its own owner, mode
  and times;
- an existing top destination directory a user may fill but not change:
  its times and mode a warning, where cp fails;
- a directory copied into itself, which both refuse and cp 9.1 first
  copies partly into itself;
- what a failed clone leaves of a new file (its mode and attributes);
- an existing file written over with its mode kept, whose special bits
  cp leaves where the source has none;
- --update=WORD, run by cp 9.1 as what the word stands for there (all:
  nothing, older: -u, none and none-fail: -n; none-fail's "not replacing"
  failures are treecopy's own).
A status that differs only through such messages is taken out with them.

Pipes at the destination get a reader during both runs (so that cp, which
writes into them, does not wait forever); a program still running after 10
seconds is killed and reported as hung.

The first case that shows a tag is shrunk toward it (fixture lines,
options and environment dropped while that tag stays) and printed as a bash
script that makes the fixture twice and runs both programs, unless an
earlier script already shows the tag. A copy that runs away (a link
followed into the destination) into a tree deeper than MAX_DEPTH is noted,
not recorded (unless it is cp's, where treecopy refused the copy into
itself: the documented difference).

Needs root, setfacl and setfattr; exits 77 without them. Exit status 1 when
a difference was found.
"""
import argparse
import ast
import os
import random
import re
import select
import signal
import shutil
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mirror_fuzz import DIR_MODES, FILE_MODES, NAMES, OTHER, Gen, q, walk  # noqa
from treetools import C_LOCALE, USER, as_treecopy, as_user, compare, install_binary, needs_root, record, run  # noqa
from treetools import put_back_times, workdir  # noqa

TIMEOUT = 10
DAY = 86400 * 10**9
SOURCE_TOPS = ("s", "t", "lnk", "lfile", "dang")  # what the sources are; everything else is written to
OWN = f"find . -mindepth 1 \\( ! -user {USER} -o ! -group {USER} \\) -exec chown -h {USER}:{USER} {{}} +"
ATTRS = ["mode", "ownership", "timestamps", "links", "xattr", "all"]
BACKUP_WORDS = ["none", "off", "numbered", "t", "existing", "nil", "simple", "never"]
SUFFIXES = [".bak", "~~", ".orig", "_old", "~"]


def shell_word(b):
    """A bytes argument as one bash word; {W} (the work directory) as "$PWD"."""
    if b.startswith(b"{W}"):
        rest = b[3:]
        return '"$PWD"' + (shell_word(rest) if rest else "")
    if re.fullmatch(rb"[A-Za-z0-9_./+=:@%,-]+", b):
        return b.decode()
    if all(32 <= c < 127 and c != 39 for c in b):
        return "'" + b.decode() + "'"
    return q(b)


# ---------------------------------------------------------------- fixtures

class CpGen(Gen):
    """mirror_fuzz's trees, with files of zeros, absolute links into the
    work directory and, now and then, a device node (null, 1:3). FIFOS
    false: no pipes (for commands that would read them)."""

    def __init__(self, r, fifos=True):
        super().__init__(r, False)
        self.fifos = fifos

    def new_entry(self, path, kind, files, depth):
        r = self.r
        if kind == "file" and r.random() < 0.12:
            n = r.choice([4096, 20000, 70000])
            return [f"head -c {n} /dev/zero > {q(path)}" + (f" && printf end >> {q(path)}" if r.random() < .5 else "")]
        if kind == "link" and r.random() < 0.25:
            return [f"ln -s -- \"$PWD\"/{q(r.choice([b's', b's/a', b's/b', b'd', b's/' + r.choice(NAMES)]))} "
                    f"{q(path)}"]
        if kind == "fifo" and (not self.fifos or r.random() < 0.15):
            # (a device that reads as empty where a pipe would wait for a writer)
            return [f"mknod -- {q(path)} c 1 3"] if self.fifos or r.random() < 0.3 else [self.data(path)]
        return super().new_entry(path, kind, files, depth)


class Case:
    """A fixture (lines before and after the times are set), the options
    (tuples of words, each dropped whole by the shrinker), the operands, the
    environment, standard input and whether user 1000 runs it."""

    def __init__(self, seed):
        r = random.Random(seed)
        self.seed = seed
        self.user = r.random() < 0.12
        self.env = {}
        self.stdin = b""
        opts = self.pick_options(r)
        self.options = opts
        recursive = self.has("-a", "-r", "-R")
        reads_pipes = not recursive or self.has("--copy-contents")
        g = CpGen(r, fifos=not reads_pipes)
        self.fixture, entries = g.tree(b"s")
        if r.random() < 0.25:
            lines, e = g.tree(b"t")
            self.fixture += lines
            entries.update(e)
        self.later = []
        self.operands, dest_state, mapping = self.pick_operands(r, entries, recursive, reads_pipes)
        self.fixture = self.dest_top(r, dest_state) + self.fixture
        self.fixture += self.in_the_way(r, g, entries, mapping)
        if r.random() < 0.1:  # a top destination of another group, set-group-ID
            self.fixture.append(f"chown 0:{OTHER} d && chmod 2775 d")
        if self.user and r.random() < 0.5:
            self.fixture.append(OWN)
        self.after = 1 if opts and r.random() < 0.1 else 0  # the last option after the operands

    def has(self, *names):
        return has_option(self.options, *names)

    # ---- command line

    def pick_options(self, r):
        opts = []
        rec = r.random()
        if rec < 0.35:
            opts.append(("-a",))
        elif rec < 0.55:
            opts.append((r.choice(["-r", "-R"]),))
        elif rec < 0.65:
            opts.append(("-R",))
            opts.append((r.choice(["-p", "-d", "--preserve=all"]),))
        pool = [
            (3, lambda: ("-p",)), (2, lambda: ("-d",)), (2, lambda: ("-P",)), (2, lambda: ("-L",)),
            (2, lambda: ("-H",)), (2, lambda: ("-l",)), (2, lambda: ("-s",)), (3, lambda: ("-f",)),
            (3, lambda: ("-i",)), (3, lambda: ("-n",)), (3, lambda: ("-u",)), (1, lambda: ("--update",)),
            (3, lambda: ("--update=" + r.choice(["all", "none", "older", "none-fail"]),)),
            (3, lambda: ("-b",)), (3, lambda: ("--backup=" + r.choice(BACKUP_WORDS),)), (1, lambda: ("--backup",)),
            (2, lambda: ("-S", r.choice(SUFFIXES))), (1, lambda: ("--suffix=" + r.choice(SUFFIXES),)),
            (3, lambda: ("--remove-destination",)), (2, lambda: ("--attributes-only",)),
            (2, lambda: ("--preserve",)),
            (3, lambda: ("--preserve=" + ",".join(r.sample(ATTRS, r.randrange(1, 3))),)),
            (3, lambda: ("--no-preserve=" + ",".join(r.sample(ATTRS, r.randrange(1, 3))),)),
            (2, lambda: ("--sparse=" + r.choice(["auto", "always", "never"]),)),
            (1, lambda: (r.choice(["--reflink", "--reflink=always"]),)),
            (2, lambda: ("--reflink=" + r.choice(["auto", "never"]),)),
            (2, lambda: ("-x",)), (4, lambda: ("-v",)), (2, lambda: ("--strip-trailing-slashes",)),
            (1, lambda: ("--copy-contents",)), (2, lambda: ("-T",)), (2, lambda: ("--parents",)),
        ]
        weights = [w for w, _ in pool]
        for _ in range(r.choice([0, 1, 1, 2, 2, 3, 4])):
            o = r.choices(pool, weights)[0][1]()
            if o not in opts:
                opts.append(o)
        if has_option(opts, "--update=all", "--update=none", "--update=older", "--update=none-fail"):
            # the meaning of -n and -i next to an --update word changed after
            # cp 9.1: such pairs are left out
            opts = [o for o in opts if o[0] not in ("-n", "-i")]
        if has_option(opts, "-i"):
            self.stdin = r.choice([b"y\n" * 300, b"n\n" * 300, b""])
        if r.random() < 0.12:
            self.env["VERSION_CONTROL"] = r.choice(BACKUP_WORDS + ["bogus"])
        if r.random() < 0.1:
            self.env["SIMPLE_BACKUP_SUFFIX"] = r.choice([".sav", "-", ".~x~", "a/b"])
        if (self.env.get("VERSION_CONTROL") == "bogus" and has_option(opts, "--update=none", "--update=none-fail")
                and any(o[0] in ("-b", "--backup") or o[0].startswith("--backup=") for o in opts)):
            # cp 9.1 is run without the backups (see words()), so it never
            # reads the variable that later versions refuse
            del self.env["VERSION_CONTROL"]
        return opts

    def pick_operands(self, r, entries, recursive, reads_pipes):
        """Operands, what d is before the copy, and where the sources'
        entries go: {source path: destination path}."""
        srcs = sorted(entries)
        files = [p for p in srcs if entries[p] == "file"] or [b"s/none"]
        dirs = [p for p in srcs if entries[p] == "dir" and p.startswith(b"s/")]
        links = [p for p in srcs if entries[p] == "link"]
        to_map = lambda src, top: {p: top + p[len(src):] for p in entries if p == src or p.startswith(src + b"/")}
        parents = self.has("--parents")
        if self.has("-T"):
            form = r.choice(["dir-new", "dir-into-T", "file-new", "file-over"])
        elif parents:
            form = "parents"
        else:
            form = r.choices(["dir-new", "dir-into", "dir-dot", "dir-slash", "target", "several", "same-twice",
                              "file-new", "file-into", "file-over", "abs", "link-operand", "file-link"],
                             [3, 3, 4, 2, 2, 2, 1, 2, 3, 2, 2, 2, 1])[0]
        src = r.choice([b"s"] * 3 + dirs)
        f = r.choice(files)
        if form == "dir-new":
            return [src, b"d"], None, to_map(src, b"d")
        if form in ("dir-into", "abs"):
            ops = [src if form == "dir-into" else b"{W}/" + src, b"d" if r.random() < 0.7 else b"d/"]
            return ops, "dir", to_map(src, b"d/" + os.path.basename(src))
        if form in ("dir-dot", "dir-into-T"):
            return [src + b"/." if form == "dir-dot" else src, b"d"], "dir", to_map(src, b"d")
        if form == "dir-slash":
            return [src + b"/", b"d"], r.choice([None, "dir"]), to_map(src, b"d/" + os.path.basename(src))
        if form == "target":
            self.options.insert(0, ("-t", b"d"))
            ops = [src] + ([b"t"] if b"t" in entries or r.random() < 0.5 else [])
            m = {}
            for o in ops:
                m.update(to_map(o, b"d/" + os.path.basename(o)))
            return ops, "dir", m
        if form == "several":
            pick = r.sample(srcs, min(len(srcs), r.randrange(2, 4)))
            if reads_pipes:
                pick = [p for p in pick if entries[p] != "fifo"]
            ops = sorted(pick) + [b"d"]
            m = {}
            for o in ops[:-1]:
                m.update(to_map(o, b"d/" + os.path.basename(o)))
            return ops, "dir", m
        if form == "same-twice":
            o = r.choice([src, f])
            return [o, o, b"d"], "dir", to_map(o, b"d/" + os.path.basename(o))
        if form == "file-new":
            return [f, r.choice([b"d", b"g"])], None, {}
        if form == "file-into":
            return [r.choice([f, b"{W}/" + f]), b"d"], "dir", {f: b"d/" + os.path.basename(f)}
        if form == "file-over":
            return [f, b"d"], "file", {}
        if form == "link-operand":
            self.fixture.append(f"ln -s s {q(b'lnk')}" if r.random() < 0.6 else f"ln -s \"$PWD\"/s {q(b'lnk')}")
            return [b"lnk" + r.choice([b"", b"/", b"/."]), b"d"], r.choice([None, "dir"]), to_map(b"s", b"d")
        if form == "file-link":
            t = r.choice(files + links) if links else f
            self.fixture.append(f"ln -s -- {q(t)} lfile" if r.random() < 0.7 else f"ln -s -- \"$PWD\"/{q(t)} lfile")
            self.fixture.append(f"ln -s -- nowhere dang")
            return [r.choice([b"lfile", b"dang"]), r.choice([b"d", b"d/"])], "dir", {}
        # --parents
        o = r.choice(files + dirs)
        return [o, b"d"], "dir", to_map(o, b"d/" + o)

    @staticmethod
    def dest_top(r, state):
        """The lines that make d: what the form wants, or now and then
        something else."""
        if r.random() < 0.12:
            state = r.choice([None, "dir", "file", "link-dir", "dangling", "fifo"])
        return {None: [], "dir": ["mkdir d"], "file": ["printf 'old d' > d"], "link-dir": ["mkdir e && ln -s e d"],
                "dangling": ["ln -s nowhere d"], "fifo": ["mkfifo d"]}[state]

    def in_the_way(self, r, g, entries, mapping):
        """Lines making entries at the names the copy goes to."""
        out = []
        dest_files = []
        share = r.choice([0, 0.2, 0.4, 0.7])
        for src, dst in sorted(mapping.items()):
            if r.random() >= share:
                continue
            parent = os.path.dirname(dst)
            pre = f"mkdir -p -- {q(parent)} && " if parent and parent != b"d" else ""
            k = r.choices(["file", "dir", "link-file", "link-dir", "dangling", "link-source", "fifo", "device",
                           "hard", "hard-source", "read-only", "no-access", "same"],
                          [5, 3, 2, 2, 2, 2, 2, 1, 1, 1, 2, 1, 2])[0]
            if k == "file":
                line = g.data(dst)
                dest_files.append(dst)
            elif k == "dir":
                line = f"mkdir -- {q(dst)}" + (f" && printf in > {q(dst + b'/' + r.choice(NAMES))}"
                                              if r.random() < 0.5 else "")
            elif k == "link-file":
                target = dst + b".target"
                line = f"printf target > {q(target)} && ln -s -- {q(os.path.basename(target))} {q(dst)}"
            elif k == "link-dir":
                line = f"mkdir -p -- e && ln -s -- {q(os.path.relpath(b'e', parent or b'.'))} {q(dst)}"
            elif k == "dangling":
                line = f"ln -s -- nowhere {q(dst)}"
            elif k == "link-source":
                text = (os.path.relpath(src, parent or b".") if r.random() < 0.6 else None)
                line = (f"ln -s -- {q(text)} {q(dst)}" if text is not None else f"ln -s -- \"$PWD\"/{q(src)} {q(dst)}")
            elif k == "fifo":
                line = f"mkfifo -- {q(dst)}"
            elif k == "device":
                line = f"mknod -- {q(dst)} c 1 3"
            elif k == "hard" and dest_files:
                line = f"ln -- {q(r.choice(dest_files))} {q(dst)}"
            elif k == "hard-source" and entries.get(src) == "file":
                line = f"ln -- {q(src)} {q(dst)}"
            elif k == "read-only":
                line = f"printf ro > {q(dst)} && chmod 444 -- {q(dst)}"
            elif k == "no-access":
                line = f"printf none > {q(dst)} && chmod 000 -- {q(dst)}"
            else:  # the source's copy, its time the same (for -u)
                line = f"cp -a -- {q(src)} {q(dst)}"
                self.later.append(f"touch -h -r {q(src)} -- {q(dst)}")
            if dst == b"d":  # (d itself may have been made a pipe)
                line = f"[ -p d ] || {{ {line}; }}"
            out.append(pre + line)
            if r.random() < 0.15:
                out.append(f"chown -h {r.choice(['1000:1000', '1001:1001', '0:1000'])} -- {q(dst)}")
            if r.random() < 0.2:
                out.append(f"chmod {r.choice(FILE_MODES):o} -- {q(dst)}")
            if r.random() < 0.15:  # backups already there
                for b in r.sample([b"~", b".~1~", b".~2~", b".bak"], r.randrange(1, 3)):
                    out.append(f"printf backup > {q(dst + b)}")
            if r.random() < 0.08:
                out.append(f"setfattr -n user.old -v x -- {q(dst)}")
            if r.random() < 0.06:
                out.append(f"setfacl -m u:{OTHER}:r -- {q(dst)}")
        if r.random() < 0.1 and mapping:  # a newer destination, for -u
            dst = r.choice(sorted(mapping.values()))
            self.later.append(f"touch -h -m -d @1550000000 -- {q(dst)}")
        return out

    # ---- running

    def words(self, reference):
        """The command's words after the program's name; REFERENCE: as cp
        9.1 is given them (--update=WORD as what the word stands for)."""
        opts = list(self.options)
        if reference and any(o[0].startswith("--update=") for o in opts):
            last = None
            for o in opts:
                if o[0] in ("-u", "--update"):
                    last = "older"
                elif o[0].startswith("--update="):
                    last = o[0].split("=", 1)[1]
            opts = [o for o in opts if o[0] not in ("-u", "--update") and not o[0].startswith("--update=")]
            if last in ("none", "none-fail"):  # nothing replaced, nothing backed up
                opts = [o for o in opts if o[0] not in ("-b", "--backup", "-S") and
                        not o[0].startswith(("--backup=", "--suffix="))]
            opts += {"older": [("-u",)], "all": [], "none": [("-n",)], "none-fail": [("-n",)]}[last]
        flat = [w.encode() if isinstance(w, str) else w for o in opts for w in o]
        ops = list(self.operands)
        if self.after and opts:
            n = len(opts[-1])
            return flat[:-n] + ops + flat[-n:]
        return flat + ops

    def none_fail(self):
        last = None
        for o in self.options:
            if o[0] in ("-u", "--update") or o[0].startswith("--update="):
                last = o[0]
        return last == "--update=none-fail"


def has_option(opts, *names):
    return any(o[0] in names for o in opts)


# ---------------------------------------------------------------- running

def stamps(rel, future):
    """Access and modification times of the fixture's entry REL, from its
    path: modified years ago, accessed in the hour after FUTURE. (An access
    time later than both the change and the modification times, and not a
    day old, is one that reading leaves as it is: a program that reads a
    source before taking its times, or after, gets the same ones.)"""
    import hashlib
    h = int(hashlib.sha256(b"cp" + rel).hexdigest(), 16)
    return future + h % (3600 * 10**9), 1_400_000_000 * 10**9 + (h >> 80) % 10**17


def retime(w, future):
    """Gives every entry under W its times; returns the lines that do the same."""
    lines = []
    for path in walk(w.encode())[1:]:
        rel = os.path.relpath(path, w.encode())
        a, m = stamps(rel, future)
        os.utime(path, ns=(a, m), follow_symlinks=False)
        lines.append(f"touch -h -a -d @{a // 10**9}.{a % 10**9:09d} -- {q(rel)}; "
                     f"touch -h -m -d @{m // 10**9}.{m % 10**9:09d} -- {q(rel)}")
    return lines


class Readers:
    """Something reading every pipe of the work directory (outside the
    sources) while a program runs, so that one writing into a pipe is not
    left waiting."""

    def __init__(self, w, rec):
        self.fds = []
        for rel, e in rec.items():
            if e.kind == "fifo" and rel.split("/")[0] not in SOURCE_TOPS:
                try:
                    self.fds.append(os.open(os.path.join(w, rel), os.O_RDONLY | os.O_NONBLOCK))
                except OSError:
                    pass
        self.stop_r, self.stop_w = os.pipe()
        self.thread = threading.Thread(target=self.drain, daemon=True)
        self.thread.start()

    def drain(self):
        while True:
            ready, _, _ = select.select(self.fds + [self.stop_r], [], [])
            if self.stop_r in ready:
                return
            for fd in ready:
                try:
                    if not os.read(fd, 65536):
                        time.sleep(0.01)  # no writer now
                except BlockingIOError:
                    pass

    def close(self):
        os.write(self.stop_w, b"x")
        self.thread.join()
        for fd in self.fds + [self.stop_r, self.stop_w]:
            os.close(fd)


class Run:
    """One program's run: status (None when it hung), standard output and
    error, the record of the work directory after it (None when a copy ran
    away into a tree deeper than MAX_DEPTH), the time it started, the
    depth of the deepest entry."""

    def __init__(self, status, out, err, rec, t0, depth):
        self.status, self.out, self.err, self.rec, self.t0, self.depth = status, out, err, rec, t0, depth


MAX_DEPTH = 100


def deepest(top):
    """How many levels deep the tree at TOP goes (without recursion: a copy
    that ran away may have made thousands)."""
    most = 0
    stack = [(top, 0)]
    while stack:
        path, depth = stack.pop()
        most = max(most, depth)
        if depth > MAX_DEPTH:
            break
        try:
            with os.scandir(path) as it:
                stack += [(e.path, depth + 1) for e in it if e.is_dir(follow_symlinks=False)]
        except OSError:
            pass
    return most


def remove(path):
    subprocess.run(["rm", "-rf", "--", path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Runner:
    def __init__(self, tc, base):
        self.tc = tc
        self.w = os.path.join(base, "w")

    def setup(self, case, future):
        w = self.w
        remove(w)
        os.mkdir(w)
        os.chmod(w, 0o755)
        if case.user:
            os.chown(w, USER, USER)
        subprocess.run(["bash", "-c", "mkdir s\n" + "\n".join(case.fixture) + "\n"], cwd=w,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=TIMEOUT)
        touches = retime(w, future)
        if case.later:
            subprocess.run(["bash", "-c", "\n".join(case.later) + "\n"], cwd=w, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=TIMEOUT)
        before = record(w)
        put_back_times(w, before)
        return before, touches

    def run(self, case, prog, reference, future):
        before, touches = self.setup(case, future)
        argv = [prog] + [w.replace(b"{W}", self.w.encode()) for w in case.words(reference)]
        if case.user:
            argv = as_user(argv)
        env = dict(C_LOCALE, **case.env)
        readers = Readers(self.w, before)
        t0 = time.time_ns()
        try:
            r = run(argv, cwd=self.w, env=env, input=case.stdin, timeout=TIMEOUT)
            status, out, err = r.returncode, r.stdout, r.stderr
        except subprocess.TimeoutExpired as e:
            status, out, err = None, e.stdout or b"", e.stderr or b""
        finally:
            readers.close()
        dec = lambda b: b.decode(errors="surrogateescape")
        deep = deepest(self.w)
        rec = record(self.w) if deep <= MAX_DEPTH else None
        return before, touches, Run(status, dec(out), dec(err), rec, t0, deep)

    def attempt(self, case, keep=None):
        """Runs CASE: None when both agree (or its fixture could not be
        made: a line of it waited), else (tags, problem lines)."""
        try:
            return self.compared(case, keep)
        except subprocess.TimeoutExpired:
            return None

    def compared(self, case, keep):
        future = (time.time_ns() // 10**9) * 10**9 + DAY  # the fixture's access times, after this
        before_cp, touches, cp = self.run(case, "cp", True, future)
        before_tc, _, tc = self.run(case, self.tc, False, future)
        if keep is not None:
            keep["touches"] = touches
            keep["runs"] = (cp, tc)
        if compare(before_cp, before_tc, times=False, blocks=False):
            return None  # the fixture came out differently (a line that depends on timing): nothing to say
        if cp.status is None and tc.status is None:
            return None  # both hung
        if cp.rec is None or tc.rec is None:
            if cp.rec is None and tc.rec is None:
                return None  # both ran away
            if cp.rec is None and tc.status and re.search(r"^treecopy: cannot copy a directory, .*, into itself, ",
                                                          tc.err, re.M):
                return None  # cp 9.1 copied a link into the destination into itself; treecopy refused it
            who = "cp" if tc.rec is None else "treecopy"
            return ({f"data: {'treecopy' if tc.rec is None else 'cp'} alone made a tree deeper than {MAX_DEPTH}"},
                     [f"depth: cp {cp.depth}, treecopy {tc.depth} ({who}'s is compared no further)",
                      f"exit: cp {cp.status}, treecopy {tc.status}",
                      f"cp's stderr: {cp.err.strip()[:600]!r}", f"treecopy's stderr: {tc.err.strip()[:600]!r}"])
        return judge(case, self.w, before_tc, cp, tc, future)


# ---------------------------------------------------------------- what differs

def norm(w, p):
    """A path a message or an operand names, relative to the work
    directory and without '.' components ('' for the work directory)."""
    if p.startswith(w + "/") or p == w:
        p = p[len(w) + 1:]
    p = os.path.normpath(p) if p else "."
    return "" if p == "." else p


def quoted_names(line):
    """The names a message quotes, decoded from the shell-like quoting of
    cp's messages ('a b', "it's", 'new'$'\\n''line')."""
    out = []
    i = 0
    while i < len(line):
        if line[i] in "'\"" or line.startswith("$'", i):
            word = b""
            while i < len(line) and (line[i] in "'\"" or line.startswith("$'", i)):
                if line[i] == "'":
                    j = line.find("'", i + 1)
                    if j < 0:
                        return out
                    word += line[i + 1:j].encode(errors="surrogateescape")
                    i = j + 1
                elif line[i] == '"':
                    j = line.find('"', i + 1)
                    if j < 0:
                        return out
                    word += line[i + 1:j].encode(errors="surrogateescape")
                    i = j + 1
                else:
                    i += 2
                    while i < len(line) and line[i] != "'":
                        if line[i] == "\\" and i + 1 < len(line):
                            c = line[i + 1]
                            if c in "01234567":
                                m = re.match(r"[0-7]{1,3}", line[i + 1:])
                                word += bytes([int(m.group(), 8) & 0xFF])
                                i += 1 + len(m.group())
                                continue
                            word += {"n": b"\n", "t": b"\t", "r": b"\r", "\\": b"\\", "'": b"'"}.get(
                                c, c.encode(errors="surrogateescape"))
                            i += 2
                        else:
                            word += line[i].encode(errors="surrogateescape")
                            i += 1
                    i += 1
            out.append(os.fsdecode(word))
        else:
            i += 1
    return out


def lines_of(text):
    """Messages as a sorted list of lines; a prompt (which ends in no
    newline) and what follows it on the same line are split, and a prompt
    is the same whether it came last or not."""
    text = re.sub(r"\? (?=treecopy: )", "?\n", text)
    return sorted(l.rstrip(" ") for l in text.splitlines())


def resolve(rec, w, path):
    """Where PATH leads in the tree recorded in REC, following links
    (relative to the work directory), or None when it leads outside or
    nowhere."""
    parts = [p for p in path.split("/") if p]
    cur = ""
    hops = 0
    while parts:
        name = parts.pop(0)
        if name == ".":
            continue
        if name == "..":
            if not cur:
                return None
            cur = os.path.dirname(cur)
            continue
        nxt = os.path.join(cur, name) if cur else name
        e = rec.get(nxt)
        if e is not None and e.kind == "link":
            hops += 1
            if hops > 40:
                return None
            text = os.fsdecode(e.text) if isinstance(e.text, bytes) else e.text
            if text.startswith("/"):
                if not (text == w or text.startswith(w + "/")):
                    return None
                cur = ""
                text = text[len(w) + 1:]
            parts = [p for p in text.split("/") if p] + parts
            continue
        cur = nxt
    return cur


def tops(case, w, before):
    """(source, top destination) pairs of the command, as paths relative to
    the work directory."""
    opts = case.options
    target = next((os.fsdecode(o[1]) for o in opts if o[0] == "-t"), None)
    ops = [os.fsdecode(x.replace(b"{W}", w.encode())) for x in case.operands]
    if target is None:
        if len(ops) < 2:
            return []
        dest = ops[-1]
        srcs = ops[:-1]
        if any(o[0] == "-T" for o in opts):
            return [(norm(w, srcs[0]), norm(w, dest))]
        d = resolve(before, w, norm(w, dest))
        if len(srcs) == 1 and not (d is not None and d in before and before[d].kind == "dir"):
            return [(norm(w, srcs[0]), norm(w, dest))]
        target = dest
    out = []
    parents = any(o[0] == "--parents" for o in opts)
    for s in ops:
        name = s if parents else os.path.basename(s.rstrip("/")) or s
        out.append((norm(w, s), norm(w, os.path.join(target, name))))
    return out


def canon(before, w, path):
    """PATH as norm() has it, with the directories leading to it followed
    where they are links (the name itself is not followed)."""
    p = norm(w, path)
    d = os.path.dirname(p)
    rd = resolve(before, w, d) if d else ""
    return p if rd is None else os.path.join(rd, os.path.basename(p)) if rd else os.path.basename(p)


def below(p, top):
    return p.startswith(top + "/") if top else bool(p)


def under(p, prefixes):
    return any(p == x or p.startswith(x + "/") for x in prefixes)


def judge(case, w, before, cp, tc, future):
    problems, tags = [], set()
    excused = set()  # paths (and everything below them) the manual's differences cover
    notes = []
    pairs = tops(case, w, before)
    deref = any(o[0] == "-L" for o in case.options)
    # sources and their top destinations, links on the way followed
    def into(top):
        # a top destination that is a link to a directory: copied into
        t = canon(before, w, top)
        r = resolve(before, w, t)
        return r if r is not None and r in before and before[r].kind == "dir" else t
    real = [(resolve(before, w, src) or src, into(top)) for src, top in pairs]

    backup = re.compile(r"(~|\.~\d+~|" + "|".join(map(re.escape, suffixes(case))) + ")")

    def with_backups(p):
        """P excused, and the backups of what was at P, made by either."""
        excused.add(p)
        excused.update(x for x in set(cp.rec) | set(tc.rec) if x.startswith(p) and backup.fullmatch(x[len(p):]))

    def with_other_names(p, s):
        """P excused with its backups, and the copies of the other names of
        the source S's inode (which cp links to what it left at P)."""
        with_backups(p)
        e = before.get(s)
        if e is None or e.kind == "dir":
            return
        for x, y in before.items():
            if x != s and y.kind != "dir" and y.inode == e.inode:
                for src, top in real:
                    if x.startswith(src + "/"):
                        excused.add(top + x[len(src):])

    pipes_left = False
    asks_or_keeps = any(o[0] in ("-i", "-n", "--update=none", "--update=none-fail") for o in case.options)
    # a link or a pipe or device below a top destination
    for src, top in real:
        for p, e in before.items():
            if not below(p, top):
                continue
            c, t = cp.rec.get(p), tc.rec.get(p)
            s = src + p[len(top):]
            if e.kind == "link" and c is not None and c.kind == "link" and c.text == e.text and t is not None:
                if t.kind == "link" and t.text == e.text and asks_or_keeps:
                    # treecopy asked whether to replace it, or was told to
                    # keep what exists, where cp asked whether to write
                    # through it or refused a dangling one
                    excused.add(p)
                    notes.append(f"{p!r}: a link below {top!r}, kept by treecopy under -i or -n")
                elif t.kind != "link":
                    with_other_names(p, s)
                    dest = resolve(before, w, p)
                    if dest and dest in before:
                        excused.add(dest)
                        if before[dest].kind != "dir":
                            excused.update(x for x, y in before.items()
                                           if y.kind != "dir" and y.inode == before[dest].inode)
                    # (replacing it changed its directory; writing through did not)
                    up_c, up_t = cp.rec.get(os.path.dirname(p)), tc.rec.get(os.path.dirname(p))
                    if up_c is not None and up_t is not None:
                        up_t.mtime = up_c.mtime
                    notes.append(f"{p!r}: a link below {top!r}, written through by cp, replaced by treecopy")
            elif e.kind in ("fifo", "char", "block", "socket"):
                se = before.get(s)
                if se is not None and se.kind == "link" and deref:
                    r = resolve(before, w, s)
                    se = before.get(r) if r else None
                if (se is not None and se.kind == "file" and t is not None and t.kind == e.kind
                        and any(canon(before, w, n) == p for l in tc.err.splitlines() for n in quoted_names(l))):
                    with_other_names(p, s)
                    pipes_left = True
                    notes.append(f"{p!r}: a {e.kind} below {top!r} where a file goes, left by treecopy")
    # a device node at a destination, at any depth: never removed or
    # replaced (nor given another mode or times), where cp replaces it or
    # writes into it
    for src, top in real:
        for p, e in before.items():
            t = tc.rec.get(p)
            if ((p == top or below(p, top)) and e.kind in ("char", "block") and p not in excused
                    and t is not None and t.kind == e.kind):
                with_other_names(p, src + p[len(top):])
                pipes_left = True
                notes.append(f"{p!r}: a device at a destination, left by treecopy")
    # "'A' and 'B' are the same file" from treecopy alone
    cp_lines = set(lines_of(as_treecopy(cp.err)))
    for line in lines_of(tc.err):
        m = re.fullmatch(r"treecopy: (.*) and (.*) are the same file", line)
        if not m or line in cp_lines:
            continue
        names = quoted_names(line)
        if len(names) != 2:
            continue
        a, b = canon(before, w, names[0]), canon(before, w, names[1])
        ra, rb = resolve(before, w, a), resolve(before, w, b)
        ea, eb = before.get(a), before.get(b)
        same = (ea is not None and eb is not None and ea.inode == eb.inode) or (ra is not None and ra == rb)
        if same:
            with_backups(b)
            notes.append(f"{a!r} onto {b!r}: the same file, refused by treecopy")
    # an existing set-group-ID directory as the top destination (named,
    # or reached through a link)
    sgid_tops = set()
    for src, top in pairs:
        named = canon(before, w, top)
        for p in {named, resolve(before, w, named)} - {None}:
            e = before.get(p)
            if e is not None and e.kind == "dir" and e.mode & 0o2000:
                t, c = tc.rec.get(p), cp.rec.get(p)
                if t is not None and c is not None and t.kind == c.kind == "dir" and \
                        (t.mode, t.uid, t.gid) == (e.mode, e.uid, e.gid):
                    t.mode, t.uid, t.gid = c.mode, c.uid, c.gid
                    sgid_tops.update({p, named})
    # an existing file written over with its mode kept: cp leaves its
    # set-user-ID, set-group-ID and sticky bits where the source has none
    # (it sets the permission bits through an ACL); treecopy gives the
    # source's mode whole
    if any(o[0] in ("-a", "-p", "--preserve", "--preserve=all") or
           (o[0].startswith("--preserve=") and "mode" in o[0]) for o in case.options):
        for p, b in before.items():
            c, t = cp.rec.get(p), tc.rec.get(p)
            if (b.kind == "file" and c is not None and t is not None and c.kind == t.kind == "file"
                    and b.mode & 0o7000 and not t.mode & 0o7000 and c.mode == (t.mode | (b.mode & 0o7000))):
                t.mode = c.mode
                notes.append(f"{p!r}: its special bits, left by cp, not by treecopy")
    # a pipe or device named as the top destination keeps its own owner,
    # mode and times (cp gives it the source's)
    for src, top in pairs:
        p = canon(before, w, top)
        e, t, c = before.get(p), tc.rec.get(p), cp.rec.get(p)
        if (e is not None and e.kind in ("fifo", "char", "block") and t is not None and c is not None
                and t.kind == c.kind == e.kind and (t.mode, t.uid, t.gid) == (e.mode, e.uid, e.gid)
                and (t.mtime == e.mtime or t.mtime >= tc.t0 - 5 * 10**9)):  # (writing into a pipe sets it)
            t.mode, t.uid, t.gid, t.mtime, t.atime = c.mode, c.uid, c.gid, c.mtime, c.atime
            notes.append(f"{p!r}: a {e.kind} named as the destination, its attributes left by treecopy")
    # an existing top destination directory the user may fill but not
    # change: cp fails on its times, treecopy warns (its times and mode
    # stay the same either way)
    kept_tops = set()
    if case.user:
        for src, top in pairs:
            named = canon(before, w, top)
            p = resolve(before, w, named)
            e = before.get(p) if p is not None else None
            if e is not None and e.kind == "dir" and e.uid != 1000:
                kept_tops.update({p, named})
    # a directory copied into itself: both refuse, cp 9.1 after copying
    # part of it into itself (into the source)
    for line in lines_of(tc.err):
        m = re.fullmatch(r"treecopy: cannot copy a directory, (.*), into itself, (.*)", line)
        if not m or line not in cp_lines:
            continue
        names = quoted_names(line)
        a = resolve(before, w, canon(before, w, names[0])) if names else None
        if a is None:
            continue
        for x in set(cp.rec) - set(before) - set(tc.rec):
            if below(x, a):
                excused.add(x)
        for x, c in cp.rec.items():
            t, b = tc.rec.get(x), before.get(x)
            if (x == a or below(x, a)) and t is not None and b is not None and c.kind == t.kind == "dir" \
                    and t.mtime == b.mtime:
                t.mtime = c.mtime
        notes.append(f"{a!r}: copied into itself, refused by both, partly copied by cp first")
    # cp 9.1 linking a name to itself (the same file met twice, the first
    # copy moved aside by a backup or removed first): it fails, and what it
    # copied is left only under its backup name
    for line in cp_lines:
        m = re.fullmatch(r"treecopy: cannot create hard link (.*) to (.*): No such file or directory", line)
        names = quoted_names(line) if m else []
        if len(names) == 2 and names[0] == names[1]:
            with_backups(canon(before, w, names[0]))
            notes.append(f"{names[0]!r}: linked to itself by cp 9.1")
    # a failed clone: what is left of the new file (its mode and
    # attributes) is a failure's leftover either way
    for line in lines_of(tc.err):
        if re.fullmatch(r"treecopy: failed to clone (.*) from (.*): .*", line) and line in cp_lines:
            names = quoted_names(line)
            if names:
                excused.add(canon(before, w, names[0]))
    # cp 9.1 renames the backup of an entry below a top to that entry's
    # path within the destination directory, taken from the working
    # directory (fixed in 9.2): it fails where nothing stands there, or puts
    # the backup into what does (the source)
    for src, top in real:
        for p, e in before.items():
            if not below(p, top) or e.kind == "dir":
                continue
            if not any(x not in before and x.startswith(p) and backup.fullmatch(x[len(p):]) for x in tc.rec):
                continue
            tails = [p.split("/", i)[i] for i in range(1, p.count("/") + 1)]
            misplaced = {x for x in set(cp.rec) - set(before) - set(tc.rec)
                         for q in tails if x.startswith(q) and backup.fullmatch(x[len(q):])}
            failed = any(re.fullmatch(r"treecopy: cannot create regular file (.*): File exists", l) and
                         any(canon(before, w, n) == p for n in quoted_names(l)) for l in cp_lines)
            if misplaced or failed:
                with_backups(p)
                excused.update(misplaced)
                excused.update(q for q in tails if q in before and q not in cp.rec and
                               any(x.startswith(q) for x in misplaced))  # (renamed away)
                notes.append(f"{p!r}: its backup put elsewhere by cp 9.1")
    # the records, the excused paths left out
    crec = {p: e for p, e in cp.rec.items() if not under(p, excused)}
    trec = {p: e for p, e in tc.rec.items() if not under(p, excused)}
    def what(p):
        """How a tag names the entry at P: its kind, whether it was there
        before, whether it is a source's."""
        e = crec.get(p) or trec.get(p)
        if p.split("/")[0] in SOURCE_TOPS:
            return f"a source {e.kind}"
        return f"{'an existing' if p in before else 'a new'} {e.kind}"

    for line in compare(crec, trec, times=False, blocks=True):
        cat = category(line)
        m = re.match(r"""('(?:[^'\\]|\\.)*'|"(?:[^"\\]|\\.)*"): """, line)
        p = ast.literal_eval(m.group(1)) if m else None
        p = "" if p == "." else p
        tags.add(f"{'data' if cat in DATA else 'attributes'}: {cat}" + (f" ({what(p)})" if m else ""))
        problems.append(f"{line} (treecopy's; cp's expected)")
    for p in sorted(set(crec) & set(trec)):
        c, t = crec[p], trec[p]
        if c.kind != t.kind or not p:  # (the work directory's own times are its setup's)
            continue
        where = f" ({what(p)})"
        # a time the fixture had must be the same; one a program gave
        # (the time of its run) must be one the other gave too
        # (the times a file system gives lag the clock by a tick: a margin)
        c_old, t_old = c.mtime < cp.t0 - 5 * 10**9, t.mtime < tc.t0 - 5 * 10**9
        if (c_old or t_old) and c.mtime != t.mtime:
            tags.add(f"attributes: mtime{where}")
            problems.append(f"{p or '.'!r}: mtime {show_time(t.mtime, t_old)}, cp's {show_time(c.mtime, c_old)}")
        b = before.get(p)
        was = b.atime if b is not None else None
        c_set = c.atime >= future and c.atime != was
        t_set = t.atime >= future and t.atime != was
        if (c_set or t_set) and c.atime != t.atime:
            tags.add(f"attributes: atime{where}")
            problems.append(f"{p or '.'!r}: atime {show_time(t.atime, t.atime >= future)}, "
                            f"cp's {show_time(c.atime, c.atime >= future)}")
    # messages
    def excused_line(line):
        if pipes_left and re.fullmatch(r"treecopy: setting attribute '[^']*' for '[^']*': Operation not permitted",
                                       line):
            return True  # cp's words for a user.* attribute refused by the pipe or device it wrote into
        return any(under(canon(before, w, n), excused) for n in quoted_names(line))

    def sgid_warning(line):
        return (line.startswith("treecopy: warning:") and
                any(canon(before, w, n) in sgid_tops for n in quoted_names(line)))

    def kept_top_line(line):
        m = re.fullmatch(r"treecopy: (?:warning: )?preserving (?:times|permissions) for (.*): Operation not permitted",
                         line)
        return m is not None and any(canon(before, w, n) in kept_tops for n in quoted_names(line))

    def none_fail_line(line):
        return (case.none_fail() and re.fullmatch(r"treecopy: not replacing (.*)", line) is not None and
                any(canon(before, w, n) in before for n in quoted_names(line)))

    te = lines_of(tc.err)
    # cp 9.1 names the attribute twice where treecopy names the file
    refused = {m.group(1): l for l in te
               if (m := re.fullmatch(r"treecopy: setting attribute ('[^']*') for .*: Operation not permitted", l))}
    ce = [refused.get(m.group(1), l) if (m := re.fullmatch(r"treecopy: setting attribute ('[^']*') for \1: (.*)", l))
          else l for l in lines_of(as_treecopy(cp.err))]
    ce_left = [l for l in ce if not (excused_line(l) or kept_top_line(l))]
    te_left = [l for l in te if not (excused_line(l) or sgid_warning(l) or none_fail_line(l) or kept_top_line(l))]
    if ce_left != te_left:
        for l in sorted(set(ce_left) - set(te_left)):
            tags.add(f"message: cp alone: {template(l)}")
            problems.append(f"stderr: cp alone: {l!r}")
        for l in sorted(set(te_left) - set(ce_left)):
            tags.add(f"message: treecopy alone: {template(l)}")
            problems.append(f"stderr: treecopy alone: {l!r}")
        if set(ce_left) == set(te_left):
            tags.add("message: the same lines, not as many times")
            problems.append("stderr: the same lines, not as many times")
    co = [l for l in sorted(cp.out.splitlines()) if not excused_line(l)]
    to = [l for l in sorted(tc.out.splitlines()) if not excused_line(l)]
    if co != to:
        for l in sorted(set(co) - set(to)):
            tags.add(f"message: -v, cp alone: {template(l)}")
            problems.append(f"stdout: cp alone: {l!r}")
        for l in sorted(set(to) - set(co)):
            tags.add(f"message: -v, treecopy alone: {template(l)}")
            problems.append(f"stdout: treecopy alone: {l!r}")
        if set(co) == set(to):
            tags.add("message: -v, the same lines, not as many times")
    # the status
    if cp.status is None or tc.status is None:
        tags.add(f"status: {'cp' if cp.status is None else 'treecopy'} hung")
        problems.insert(0, f"exit: cp {cp.status}, treecopy {tc.status} (None: killed after {TIMEOUT} s)")
    elif (cp.status == 0) != (tc.status == 0):
        fail_all, fail_left, other = (te, te_left, ce_left) if tc.status else (ce, ce_left, te_left)
        unexplained = [l for l in fail_left if l not in other]  # (a line both print is no cause)
        if not (len(fail_all) > len(fail_left) and not unexplained):
            tags.add(f"status: {'treecopy' if tc.status else 'cp'} alone failed")
            problems.insert(0, f"exit: cp {cp.status}, treecopy {tc.status}")
    if not tags:
        return None
    problems.append(f"cp's stderr: {cp.err.strip()[:600]!r}")
    problems.append(f"treecopy's stderr: {tc.err.strip()[:600]!r}")
    problems += [f"(left out: {n})" for n in notes]
    return tags, problems


def template(line):
    """A message with the names it quotes left out: what tells one kind of
    message from another."""
    line = re.sub(r"^treecopy: ", "", line)
    line = re.sub(r"^[^ ']*/[^ ']*: ", "X: ", line)  # a name as cp leaves it unquoted
    return re.sub(r"""(?:'[^']*'|\$'(?:[^'\\]|\\.)*'|"[^"]*")+""", "'X'", line)[:160]


def suffixes(case):
    out = ["~", case.env.get("SIMPLE_BACKUP_SUFFIX", "~")]
    for o in case.options:
        if o[0] == "-S":
            out.append(o[1])
        elif o[0].startswith("--suffix="):
            out.append(o[0].split("=", 1)[1])
    return out


def show_time(ns, fixtures):
    return f"{ns // 10**9}.{ns % 10**9:09d}" + (" (a fixture's)" if fixtures else " (the run's)")


DATA = ("missing", "extra entry", "kind", "size", "contents", "link text", "hard links")


def category(line):
    for pat, name in ((r": missing$", "missing"), (r": extra entry$", "extra entry"), (r": a \w+, expected", "kind"),
                      (r": mode ", "mode"), (r": owner ", "owner"),
                      (r": extended attribute system\.posix_acl", "acl"), (r": extended attribute", "xattr"),
                      (r": link text", "link text"), (r": size ", "size"), (r": contents", "contents"),
                      (r"blocks allocated", "blocks"), (r"^hard links", "hard links")):
        if re.search(pat, line):
            return name
    return "other"


# ---------------------------------------------------------------- shrinking, reporting

def shrink(runner, case, tag, deadline):
    """Drops fixture lines, options and environment while the difference
    TAG stays."""
    tries = 0

    def same(trial_case):
        nonlocal tries
        tries += 1
        try:
            got = runner.attempt(trial_case)
        except (OSError, subprocess.SubprocessError):
            return False
        return bool(got and tag in got[0])

    for attr in ("options", "fixture", "later", "env", "fixture", "options"):
        items = list(getattr(case, attr).items()) if attr == "env" else getattr(case, attr)
        chunk = max(1, len(items) // 2)
        while items and chunk >= 1 and time.monotonic() < deadline:
            i = 0
            changed = False
            while i < len(items) and time.monotonic() < deadline:
                trial = items[:i] + items[i + chunk:]
                setattr(case, attr, dict(trial) if attr == "env" else trial)
                if same(case):
                    items = trial
                    changed = True
                else:
                    i += chunk
            setattr(case, attr, dict(items) if attr == "env" else items)
            if chunk == 1 and not changed:
                break
            chunk = max(1, chunk // 2) if chunk > 1 else (1 if changed else 0)
    if case.after and time.monotonic() < deadline:
        case.after = 0
        if not same(case):
            case.after = 1
    return tries


def command(case, reference):
    env = "".join(f"{k}={shell_word(v.encode())} " for k, v in case.env.items())
    words = " ".join(shell_word(x) for x in case.words(reference))
    prog = "cp" if reference else '"$TREECOPY"'
    who = "setpriv --reuid 1000 --regid 1000 --clear-groups " if case.user else ""
    feed = ""
    if case.stdin:
        feed = f"yes {case.stdin[:1].decode()} | "
    elif any(o[0] == "-i" for o in case.options):
        feed = "</dev/null "
    return f"{feed}{env}{who}{prog} {words}"


def reproducer(runner, case):
    keep = {}
    got = runner.attempt(case, keep)
    if "runs" not in keep:
        return None, ["# (the fixture could not be made again)"]
    cp, tc = keep["runs"]
    out = ["#!/bin/bash", "# as root, in an empty directory; TREECOPY=path/to/treecopy",
           'TREECOPY=${TREECOPY:-treecopy}', "fixture() {", "mkdir s"]
    if case.user:
        out.append("chown 1000:1000 .")
    out += case.fixture + keep["touches"] + case.later + ["}"]
    out += ["mkdir cp.out tc.out", "chmod 755 cp.out tc.out"]
    if case.user:
        out.append("chown 1000:1000 cp.out tc.out")
    # (a line of the fixture may fail, as it may when the fuzzer runs it)
    out += [f"(cd cp.out && fixture >/dev/null 2>&1; {command(case, True)}; echo \"cp: exit $?\")",
            f"(cd tc.out && fixture >/dev/null 2>&1; {command(case, False)}; echo \"treecopy: exit $?\")"]
    out += [f"# cp: exit {cp.status}, stderr {cp.err!r}" + (f", stdout {cp.out!r}" if cp.out else ""),
            f"# treecopy: exit {tc.status}, stderr {tc.err!r}" + (f", stdout {tc.out!r}" if tc.out else "")]
    return got, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("treecopy")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--count", type=int, default=None)
    ap.add_argument("--seconds", type=float, default=None)
    ap.add_argument("--case", type=int, action="append", help="run this case (a number a report names) alone")
    ap.add_argument("--no-shrink", action="store_true")
    ap.add_argument("--shrink-seconds", type=float, default=90)
    args = ap.parse_args()
    needs_root()
    if shutil.which("setfacl") is None or shutil.which("setfattr") is None:
        print("skipped: needs setfacl and setfattr")
        return 77
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(10**9)
    count = args.count if args.count is not None else (None if args.seconds or args.case else 100)
    end = time.monotonic() + args.seconds if args.seconds else None
    print(f"seed {seed}" if not args.case else f"cases {args.case}")
    base = workdir("cp-fuzz")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))  # (the work directory is still removed)
    classes = {}  # tag: the cases that showed it
    errors = []
    shown = set()  # tags a reproducer printed shows
    differing = 0
    cases = 0
    try:
        runner = Runner(install_binary(os.path.abspath(args.treecopy), base), base)
        while (count is None or cases < count) and (end is None or time.monotonic() < end):
            if args.case:
                if cases == len(args.case):
                    break
                number = args.case[cases]
            else:
                number = seed * 100_003 + cases
            case = Case(number)
            cases += 1
            try:
                got = runner.attempt(case)
            except Exception as e:  # (the fuzzer's own fault: reported, the run goes on)
                print(f"ERROR case {number}: {e!r}")
                errors.append(number)
                continue
            if not got:
                continue
            tags, problems = got
            differing += 1
            new = sorted(t for t in tags if t not in classes)
            for t in tags:
                classes.setdefault(t, []).append(number)
            print(f"DIFF case {number}: {'; '.join(sorted(tags))}")
            print(f"    {command(case, False)}")
            for line in problems[:30]:
                print(f"    {line}")
            for tag in ([] if args.no_shrink else new):
                if tag in shown:
                    continue
                case = Case(number)
                tries = shrink(runner, case, tag, time.monotonic() + args.shrink_seconds)
                got, lines = reproducer(runner, case)
                print(f"  SHRUNK toward [{tag}] in {tries} runs to {len(case.fixture)} fixture lines, "
                      f"{len(case.options)} options; reproduces: {bool(got and tag in got[0])}")
                if got:
                    shown.update(got[0])
                    print(f"    all it shows: {'; '.join(sorted(got[0]))}")
                    for line in got[1][:20]:
                        print(f"    {line}")
                print("  ---- reproducer")
                for line in lines:
                    print(f"  {line}")
                print("  ----")
            sys.stdout.flush()
    finally:
        remove(base)
    print(f"{cases} cases, {differing} with differences")
    for tag, numbers in sorted(classes.items()):
        print(f"  {len(numbers):4} [{tag}]: cases {numbers[:10]}")
    if errors:
        print(f"  fuzzer errors in cases {errors}")
    if classes and args.no_shrink:
        print(f"  (shrink one to a script: {sys.argv[0]} TREECOPY --case N)")
    return 1 if classes or errors else 0


if __name__ == "__main__":
    sys.exit(main())
