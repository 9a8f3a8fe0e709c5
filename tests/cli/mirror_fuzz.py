#!/usr/bin/env python3
"""treecopy's mirrors against rsync's on random trees and random changes.

    mirror_fuzz.py TREECOPY [--seed N] [--count N] [--seconds S] [--case N]... [--no-shrink]

Each case is a random fixture (a bash script, made from a seeded
random.Random) and random changes to it (another script). Both are run in two
work directories, a/ and b/; in a/ treecopy mirrors, in b/ rsync:

    treecopy -a --delete --skip-unchanged [--exclude=P]... s/. d
    rsync -aHAX --delete [--exclude=P]... s/ d/

first into an empty d, then again after the changes (to the sources and to
d). After each run the exit statuses must agree (0 and 0, or a failure and
rsync's 23 or 24: "both failed"), the two d trees must be the same (kinds,
bytes, modes, owners, modification times, link texts, which names share an
inode, extended attributes and ACLs) and the sources as they were (access
times aside). Some cases mirror several sources (s1/. s2/. d), some run as
the ordinary user 1000, who then owns both trees.

A difference is shrunk (lines of the scripts dropped while the same
difference stays) and printed as a shell script that makes the fixture, with
the two commands and the changes between the runs.

Needs root and rsync; exits 77 without either. Exit status 1 when a
difference was found.
"""
import argparse
import hashlib
import os
import random
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from treetools import USER, as_user, compare, install_binary, needs_root, record, run_c, workdir  # noqa

OTHER = 1001  # a second owner of the fixtures
NAMES = [b"a", b"b", b"c", b"e", b"f", b"with space", b"new\nline", b"\xff\xfebad", b"-dash", b".dot", b"..dots",
         b"-", b" lead", b"x.log", b"tmp", b"y.bak", b"g h.log"]
# patterns that mean the same to rsync and to treecopy: a name at any depth
EXCLUDES = ["*.log", "tmp", "*.bak"]
LINK_TEXTS = [b"a", b"../a", b"b/c", b"missing", b"../../nowhere", b"/etc/hostname", b"/nonexistent/x", b".", b".."]
FILE_MODES = [0o644, 0o600, 0o444, 0o755, 0o640, 0o4755, 0o2755, 0o6711, 0o400, 0o000, 0o1644]
DIR_MODES = [0o755, 0o700, 0o555, 0o775, 0o2755, 0o1777, 0o711, 0o2775]
OWNERS = [(0, 0), (USER, USER), (OTHER, OTHER), (USER, OTHER), (0, USER)]


def q(path):
    """PATH (bytes) as one bash word."""
    if re.fullmatch(rb"[A-Za-z0-9_./+=:@%,]+", path):
        return path.decode()
    out = "$'"
    for c in path:
        ch = chr(c)
        out += ch if c < 0x80 and (ch.isalnum() or ch in " ._/-+=:@%,*") else f"\\x{c:02x}"
    return out + "'"


def join(*parts):
    return b"/".join(parts)


class Gen:
    """Makes the lines of a case's scripts."""

    def __init__(self, r, user):
        self.r = r
        self.user = user
        self.token = 0

    def data(self, path, size=None):
        """A line writing SIZE bytes (random 0..64 KiB) into PATH, some of
        them sparse."""
        r = self.r
        if size is None:
            size = r.choice([0, 0, 1, 5, 100, 4096, r.randrange(64 * 1024 + 1)])
        self.token += 1
        tok = f"t{self.token}{r.randrange(10**6)}"
        # (never into a pipe, or through a link to one: an earlier change
        # may have made one where a file was)
        if size >= 8192 and r.random() < 0.3:  # a hole, data in the middle, a hole at the end
            return (f"[ -p {q(path)} ] || {{ truncate -s {size} -- {q(path)} && yes {tok} | head -c {size // 4} | "
                    f"dd of={q(path)} bs=1024 seek={size // 2048} conv=notrunc status=none 2>/dev/null; }}")
        if size == 0:
            return f"[ -p {q(path)} ] || : > {q(path)}"
        return f"[ -p {q(path)} ] || yes {tok} | head -c {size} > {q(path)}"

    def new_entry(self, path, kind, files, depth):
        """Lines making an entry of KIND at PATH (a directory with an entry in it)."""
        r = self.r
        if kind == "file":
            return [self.data(path)]
        if kind == "dir":
            out = [f"mkdir -- {q(path)}"]
            if depth < 3 and r.random() < 0.5:
                out.append(self.data(join(path, r.choice(NAMES))))
            return out
        if kind == "link":
            return [f"ln -s -- {q(r.choice(LINK_TEXTS))} {q(path)}"]
        if kind == "fifo":
            return [f"mkfifo -- {q(path)}"]
        if kind == "hard" and files:
            return [f"ln -- {q(r.choice(files))} {q(path)}"]
        return [self.data(path)]

    def tree(self, top):
        """(lines, entries {path: kind}) of a random tree at TOP."""
        r = self.r
        make, entries = [], {}  # TOP is made before the lines run

        def fill(d, depth):
            names = r.sample(NAMES, r.randrange(1 if depth else 3, 6 if depth < 2 else 4))
            for n in names:
                p = join(d, n)
                kinds = ["file"] * 5 + ["link"] * 2 + ["fifo"] + ["hard"] * 2 + (["dir"] * 3 if depth < 3 else [])
                k = r.choice(kinds)
                files = [x for x, kk in entries.items() if kk == "file"]
                if k == "hard" and r.random() < 0.2:  # a hard link to a link or a pipe
                    files = [x for x, kk in entries.items() if kk in ("link", "fifo")]
                if k == "hard" and not files:
                    k = "file"
                if k == "dir":
                    make.append(f"mkdir -- {q(p)}")
                    entries[p] = "dir"
                    fill(p, depth + 1)
                elif k == "hard":
                    target = r.choice(files)
                    make.append(f"ln -- {q(target)} {q(p)}")
                    entries[p] = entries[target]
                else:
                    make.extend(self.new_entry(p, k, files, depth))
                    entries[p] = k
        fill(top, 1)
        return make + self.attributes(top, entries), entries

    def attributes(self, top, entries):
        """Extended attributes, owners, modes, ACLs (in that order: a chown
        clears set-id bits, an ACL rewrites the group bits of the mode)."""
        r = self.r
        xattrs, owners, modes, acls = [], [], [], []
        for p, k in list(entries.items()) + ([(top, "dir")] if r.random() < 0.2 else []):
            if k in ("file", "dir") and r.random() < 0.25:
                for i in range(r.randrange(1, 3)):
                    xattrs.append(f"setfattr -n user.k{i} -v {q(r.choice([b'v', b'value two', b'0x00ff01']))} "
                                  f"-- {q(p)}")
            if not self.user and r.random() < 0.3:
                owners.append(f"chown -h {'%d:%d' % r.choice(OWNERS)} -- {q(p)}")
            if k != "link" and r.random() < 0.4:
                modes.append(f"chmod {r.choice(DIR_MODES if k == 'dir' else FILE_MODES):o} -- {q(p)}")
            if k in ("file", "dir") and r.random() < 0.15:
                acls.append(f"setfacl -m u:{OTHER}:rx,g:{USER}:r -- {q(p)}")
                if k == "dir" and r.random() < 0.5:
                    acls.append(f"setfacl -d -m u:{USER}:rwx -- {q(p)}")
        return xattrs + owners + modes + acls

    def changes(self, sources, entries):
        """Lines changing the sources and d."""
        r = self.r
        out = []
        paths = list(entries)
        dirs = [p for p, k in entries.items() if k == "dir"] + sources
        files = [p for p, k in entries.items() if k == "file"]
        to_d = lambda p: b"d" + p[p.index(b"/"):] if b"/" in p else b"d"
        for _ in range(r.randrange(1, 10)):
            c = r.randrange(14)
            p = r.choice(paths) if paths else sources[0]
            k = entries.get(p)
            if c == 0 and files:  # another size
                out.append(self.data(r.choice(files)))
            elif c == 1:  # the time alone
                out.append(f"touch -h -- {q(p)}")
            elif c == 2:  # another kind
                new = r.choice([x for x in ("file", "dir", "link", "fifo") if x != k])
                out.append(f"rm -rf -- {q(p)} && " + " && ".join(self.new_entry(p, new, files, 3)))
            elif c == 3:
                out.append(f"rm -rf -- {q(p)}")
            elif c == 4:  # a new entry
                d = r.choice(dirs)
                out += self.new_entry(join(d, r.choice(NAMES)), r.choice(["file", "dir", "link", "fifo", "hard"]),
                                      files, 2)
            elif c == 5 and k != "link":
                out.append(f"chmod {r.choice(DIR_MODES if k == 'dir' else FILE_MODES):o} -- {q(p)}")
            elif c == 6 and not self.user:
                out.append(f"chown -h {'%d:%d' % r.choice(OWNERS)} -- {q(p)}")
            elif c == 7 and k in ("file", "dir"):
                out.append(r.choice([f"setfacl -b -- {q(p)}", f"setfacl -m u:{USER}:rwx -- {q(p)}"]))
            elif c == 8 and k in ("file", "dir"):
                out.append(r.choice([f"setfattr -x user.k0 -- {q(p)}", f"setfattr -n user.new -v n -- {q(p)}"]))
            elif c == 9 and files:  # a hard link added, or a name linked to another file
                target = r.choice(files)
                other = r.choice(files)
                out.append(r.choice([f"ln -- {q(target)} {q(join(r.choice(dirs), r.choice(NAMES)))}",
                                     f"rm -f -- {q(other)} && ln -- {q(target)} {q(other)}"]))
            elif c == 10 and files:  # a name split from its group, contents and times kept
                f = r.choice(files)
                out.append(f"cp -a -- {q(f)} {q(f + b'.split')} && mv -f -- {q(f + b'.split')} {q(f)}")
            elif c == 11:  # excluded names, in a source or in d, at any depth
                d = r.choice(dirs)
                d = to_d(d) if r.random() < 0.5 else d
                n = r.choice([b"new.log", b"tmp", b"z.bak", b"x.log"])
                out += self.new_entry(join(d, n), r.choice(["file", "dir", "link", "fifo"]), [], 2)
            elif c == 12:  # extra entries in d
                d = to_d(r.choice(dirs))
                out += self.new_entry(join(d, b"extra-" + r.choice(NAMES)), r.choice(["file", "dir", "link", "fifo"]),
                                      [], 2)
            elif c == 13:  # d's copy changed
                dp = to_d(p)
                out.append(r.choice([f"chmod 600 -- {q(dp)}", f"rm -rf -- {q(dp)}", self.data(dp),
                                     f"rm -rf -- {q(dp)} && mkfifo -- {q(dp)}", f"touch -h -- {q(dp)}"]))
        return out


# ---------------------------------------------------------------- one case

class Case:
    """A fixture's lines, the changes' lines, the excluded patterns, the
    sources and whether the user runs it."""

    def __init__(self, seed):
        r = random.Random(seed)
        self.seed = seed
        self.user = r.random() < 0.2
        n = 2 if r.random() < 0.2 else 1
        self.sources = [b"s"] if n == 1 else [b"s1", b"s2"]
        self.excludes = r.sample(EXCLUDES, r.randrange(0, 3)) if r.random() < 0.6 else []
        g = Gen(r, self.user)
        self.fixture, entries = [], {}
        for s in self.sources:
            lines, e = g.tree(s)
            self.fixture += lines
            entries.update(e)
        self.changes = g.changes(self.sources, entries)

    def commands(self):
        ex = [f"--exclude={p}" for p in self.excludes]
        srcs = [s.decode() for s in self.sources]
        tc = ["-a", "--delete", "--skip-unchanged"] + ex + [s + "/." for s in srcs] + ["d"]
        rs = ["rsync", "-aHAX", "--delete"] + ex + [s + "/" for s in srcs] + ["d/"]
        return tc, rs


OWN = f"find . -mindepth 1 \\( ! -user {USER} -o ! -group {USER} \\) -exec chown -h {USER}:{USER} {{}} +"


def script(lines, user):
    return "\n".join(lines + ([OWN] if user else [])) + "\n"


def walk(top):
    """Every path under TOP (TOP included), parents first, sorted."""
    out = [top]
    st = os.lstat(top)
    if (st.st_mode & 0o170000) == 0o040000:
        for n in sorted(os.listdir(top)):
            out += walk(os.path.join(top, n))
    return out


def stamp(path, salt):
    h = int(hashlib.sha256(salt + path).hexdigest(), 16)
    return 1_400_000_000 * 10**9 + h % 10**17


def retime(w, salt, before=None, only=None, done=None):
    """Gives every entry of W (but W) times that depend on its path and SALT,
    where BEFORE ({path: (inode, modification time)}) is None or the entry is
    new, another inode or written since (an entry whose attributes alone
    changed keeps its times: --skip-unchanged must still set them), or, with
    ONLY (a set of paths), those of ONLY that W has; adds their paths to DONE
    (a set) and returns the touch lines that do the same."""
    lines = []
    for path in walk(w.encode())[1:]:
        rel = os.path.relpath(path, w.encode())
        st = os.lstat(path)
        if only is not None and rel not in only:
            continue
        if only is None and before is not None and before.get(rel) == (st.st_ino, st.st_mtime_ns):
            continue
        t = stamp(rel, salt)
        os.utime(path, ns=(t, t), follow_symlinks=False)
        if done is not None:
            done.add(rel)
        lines.append(f"touch -h -d @{t // 10**9}.{t % 10**9:09d} -- {q(rel)}")
    return lines


def identities(w):
    out = {}
    for path in walk(w.encode())[1:]:
        st = os.lstat(path)
        out[os.path.relpath(path, w.encode())] = (st.st_ino, st.st_mtime_ns)
    return out


def normal(rec):
    """A record as it is compared: no access times, links' modification
    times to the microsecond."""
    for e in rec.values():
        e.atime = 0
        if e.kind == "link":
            e.mtime -= e.mtime % 1000
    return rec


def category(line):
    for pat, name in ((r": missing$", "missing"), (r": extra entry$", "extra entry"), (r": a \w+, expected", "kind"),
                      (r": mode ", "mode"), (r": owner ", "owner"), (r": mtime ", "mtime"),
                      (r": extended attribute system\.posix_acl", "acl"), (r": extended attribute", "xattr"),
                      (r": link text", "link text"), (r": size ", "size"), (r": contents", "contents"),
                      (r"^hard links", "hard links")):
        if re.search(pat, line):
            return name
    return "other"


def tops_of_shared(recs):
    """Where several sources hold a name: {rel: True when all hold it as a
    directory}."""
    out = {}
    for rel in set().union(*recs):
        held = [r[rel] for r in recs if rel in r]
        if len(held) > 1:
            out[rel] = all(e.kind == "dir" for e in held)
    return out


def filtered(case, tc_rec, rs_rec, src_recs, d_before):
    """The two records with the documented differences taken out."""
    setgid = {rel for rel, e in tc_rec.items() if e.kind == "dir" and e.mode & 0o2000}
    # Several sources holding one name: treecopy's later source wins (each
    # source writes over what came before, as cp does); rsync keeps the
    # first, and a directory over a file whatever the order. Under a name
    # held as a directory by all, only the directory's own attributes are
    # left out; under any other shared name, everything.
    if len(src_recs) > 1:
        shared = tops_of_shared(src_recs)
        cut = [rel for rel, all_dirs in shared.items() if not all_dirs]
        for rec in (tc_rec, rs_rec):
            for rel in list(rec):
                if any(rel == c or rel.startswith(c + "/") for c in cut):
                    del rec[rel]
        for rel, all_dirs in shared.items():
            if all_dirs and rel in tc_rec and rel in rs_rec:
                for a in ("mode", "uid", "gid", "mtime", "xattrs"):
                    setattr(tc_rec[rel], a, getattr(rs_rec[rel], a))
    # An existing set-group-ID directory as the top destination keeps its
    # owner, group and mode (a volume given to a pod's group), as README.md
    # says; its times still follow the source.
    if d_before is not None and d_before.mode & 0o2000 and "" in tc_rec and "" in rs_rec:
        t = tc_rec[""]
        if (t.mode, t.uid, t.gid) == (d_before.mode, d_before.uid, d_before.gid):
            t.mode, t.uid, t.gid = rs_rec[""].mode, rs_rec[""].uid, rs_rec[""].gid
    # A directory made in a set-group-ID directory keeps the bit the kernel
    # gives it (a volume with fsGroup: README.md), where rsync sets the
    # source's mode: only that bit, only under a set-group-ID parent.
    for rel, t in tc_rec.items():
        x = rs_rec.get(rel)
        if (x is not None and rel and os.path.dirname(rel) in setgid and t.kind == x.kind == "dir"
                and not x.mode & 0o2000 and t.mode == x.mode | 0o2000):
            t.mode = x.mode
    return tc_rec, rs_rec


class Runner:
    def __init__(self, tc, base):
        self.tc = tc
        self.base = base

    def run_tool(self, case, w, argv):
        if case.user:
            argv = as_user(argv)
        r = run_c(argv, cwd=w, timeout=60)
        return r.returncode, r.stderr.decode(errors="replace")

    @staticmethod
    def preamble(case):
        """The lines no shrinking drops: the sources' tops and an empty d."""
        return f"mkdir d {' '.join(s.decode() for s in case.sources)}\n"

    def setup(self, case, w):
        shutil.rmtree(w, ignore_errors=True)
        os.mkdir(w)
        os.chmod(w, 0o755)
        if case.user:
            os.chown(w, USER, USER)
        subprocess.run(["bash", "-c", self.preamble(case) + script(case.fixture, case.user)], cwd=w,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
        return retime(w, b"0")

    def attempt(self, case, keep=None):
        """Runs CASE: None when both agree, else (class, problem lines).
        KEEP: a dict that gets the touch lines of the two phases."""
        tc_argv, rs_argv = case.commands()
        tc_argv = [self.tc] + tc_argv
        wa, wb = os.path.join(self.base, "a"), os.path.join(self.base, "b")
        t0 = self.setup(case, wa)
        self.setup(case, wb)
        if keep is not None:
            keep["times0"] = t0
        for phase in ("first", "second"):
            if phase == "second":
                ids = {w: identities(w) for w in (wa, wb)}
                for w in (wa, wb):
                    subprocess.run(["bash", "-c", script(case.changes, case.user)], cwd=w,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
                # the same entries in both: a file replaced twice may get its
                # first inode number back in one of them and not the other
                retimed = set()
                t1 = retime(wa, b"1", ids[wa], done=retimed)
                retime(wb, b"1", only=retimed)
                if keep is not None:
                    keep["times1"] = t1
            srcs = {w: [normal(record(os.path.join(w, s.decode()))) for s in case.sources] for w in (wa, wb)}
            d_before = normal(record(os.path.join(wa, "d")))[""]
            st_a, err_a = self.run_tool(case, wa, tc_argv)
            st_b, err_b = self.run_tool(case, wb, rs_argv)
            problems, cls = [], set()
            if st_b not in (0, 23, 24):  # rsync itself broke (a protocol error): no reference
                return "rsync failed", [f"rsync exit {st_b}: {err_b.strip()[:800]!r}"]
            if (st_a == 0) != (st_b == 0) or (st_a and st_b not in (23, 24)):
                cls.add(f"status (treecopy {st_a}, rsync {st_b})")
                problems.append(f"exit: treecopy {st_a}, rsync {st_b}")
            both_failed = st_a != 0 and st_b in (23, 24)
            for w, who in ((wa, "treecopy"), (wb, "rsync")):
                for s, old in zip(case.sources, srcs[w]):
                    now = normal(record(os.path.join(w, s.decode())))
                    for line in compare(old, now, blocks=False):
                        cls.add(f"source changed by {who}: {category(line)}")
                        problems.append(f"{s.decode()} changed by {who}: {line}")
            tc_rec, rs_rec = filtered(case, normal(record(os.path.join(wa, "d"))),
                                      normal(record(os.path.join(wb, "d"))), srcs[wb], d_before)
            for line in compare(rs_rec, tc_rec, blocks=False):
                cls.add(f"d: {category(line)}")
                problems.append(f"d: {line} (treecopy's, rsync's expected)")
            rsync_alone = False
            if problems and len(case.sources) == 1:
                # which of the two is as the source is: where treecopy's
                # entries are and rsync's are not, rsync is at fault
                src = srcs[wb][0]
                tree_lines = [l for l in problems if l.startswith("d: ")]
                only_trees = len(tree_lines) == len(problems)
                rels = [rel for rel in sorted(set(src) & set(tc_rec) & set(rs_rec))
                        if compare({rel: rs_rec[rel]}, {rel: tc_rec[rel]}, blocks=False)]
                for rel in rels:
                    for who, rec in (("treecopy", tc_rec), ("rsync", rs_rec)):
                        problems += [f"    {who} against the source: {line}"
                                     for line in compare({rel: src[rel]}, {rel: rec[rel]}, blocks=False)]
                rsync_alone = (only_trees and rels and
                               all(not compare({r: src[r]}, {r: tc_rec[r]}, blocks=False) for r in rels) and
                               not any(category(l) in ("missing", "extra entry", "hard links") for l in tree_lines))
            if problems:
                if err_a.strip() or err_b.strip():
                    problems.append(f"treecopy's stderr: {err_a.strip()[:800]!r}")
                    problems.append(f"rsync's stderr: {err_b.strip()[:800]!r}")
                label = (("rsync unlike its source, " if rsync_alone else "") +
                         f"{phase} mirror{' (both failed)' if both_failed else ''}: " + ", ".join(sorted(cls)))
                return label, problems
        return None


def shrink(runner, case, label, deadline):
    """Drops lines of CASE's scripts while the same difference stays."""
    tries = 0
    for attr in ("changes", "fixture", "changes", "fixture"):
        lines = getattr(case, attr)
        chunk = max(1, len(lines) // 2)
        while chunk >= 1 and time.monotonic() < deadline:
            i = 0
            changed = False
            while i < len(lines) and time.monotonic() < deadline:
                trial = lines[:i] + lines[i + chunk:]
                setattr(case, attr, trial)
                tries += 1
                try:
                    got = runner.attempt(case)
                except (OSError, subprocess.SubprocessError):
                    got = None
                if got and got[0] == label:
                    lines = trial
                    changed = True
                else:
                    i += chunk
            setattr(case, attr, lines)
            if chunk == 1 and not changed:
                break
            chunk = max(1, chunk // 2) if chunk > 1 else (1 if changed else 0)
    return tries


def reproducer(runner, case):
    keep = {}
    got = runner.attempt(case, keep)
    tc_argv, rs_argv = case.commands()
    out = ["# in an empty directory, as root", runner.preamble(case).strip()] + case.fixture + ([OWN] if case.user else [])
    out += keep.get("times0", [])
    out += ["# (the same lines again in ../b, for rsync)"]
    who = "setpriv --reuid 1000 --regid 1000 --clear-groups " if case.user else ""
    out += [f"# first: {who}treecopy {' '.join(tc_argv)}", f"#   and: {who}{' '.join(rs_argv)}  (in ../b)"]
    out += ["# then the changes, in both:"] + case.changes + ([OWN] if case.user else []) + keep.get("times1", [])
    out += [f"# second: {who}treecopy {' '.join(tc_argv)}", f"#    and: {who}{' '.join(rs_argv)}  (in ../b)"]
    return got, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("treecopy")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--count", type=int, default=None)
    ap.add_argument("--seconds", type=float, default=None)
    ap.add_argument("--case", type=int, action="append", help="run this case (a number a report names) alone")
    ap.add_argument("--no-shrink", action="store_true")
    ap.add_argument("--shrink-seconds", type=float, default=120)
    args = ap.parse_args()
    needs_root()
    if shutil.which("rsync") is None or shutil.which("setfacl") is None or shutil.which("setfattr") is None:
        print("skipped: needs rsync, setfacl and setfattr")
        return 77
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(10**9)
    count = args.count if args.count is not None else (None if args.seconds or args.case else 50)
    end = time.monotonic() + args.seconds if args.seconds else None
    print(f"seed {seed}" if not args.case else f"cases {args.case}")
    base = workdir("mirror-fuzz")
    classes = {}
    broken = []  # cases where rsync itself failed
    hung = []
    cases = 0
    try:
        runner = Runner(install_binary(os.path.abspath(args.treecopy), base), base)
        while (count is None or cases < count) and (end is None or time.monotonic() < end):
            if args.case:
                if cases == len(args.case):
                    break
                case = Case(args.case[cases])
            else:
                case = Case(seed * 100_003 + cases)
            cases += 1
            try:
                got = runner.attempt(case)
            except subprocess.TimeoutExpired as e:  # a script or a program that hung: reported, not compared
                print(f"HUNG case {case.seed}: {e}")
                hung.append(case.seed)
                continue
            if not got:
                continue
            label, problems = got
            if label == "rsync failed":
                broken.append((case.seed, problems[0]))
                continue
            first = label not in classes
            classes.setdefault(label, []).append(case.seed)
            print(f"DIFF case {case.seed}: {label}")
            for line in problems[:30]:
                print(f"    {line}")
            if first and not args.no_shrink:
                tries = shrink(runner, case, label, time.monotonic() + args.shrink_seconds)
                got, lines = reproducer(runner, case)
                print(f"  shrunk in {tries} runs to {len(case.fixture)} fixture lines and {len(case.changes)} "
                      f"changes; reproduces: {bool(got and got[0] == label)}")
                if got:
                    for line in got[1][:20]:
                        print(f"    {line}")
                print("  ---- reproducer")
                for line in lines:
                    print(f"  {line}")
                print("  ----")
            sys.stdout.flush()
    finally:
        shutil.rmtree(base, ignore_errors=True)
    print(f"{cases} cases, {sum(len(v) for v in classes.values())} with differences")
    if hung:
        print(f"  hung (not compared): cases {hung}")
    for seed_, why in broken:
        print(f"  rsync failed on its own (not compared) in case {seed_}: {why}")
    for label, seeds in sorted(classes.items()):
        print(f"  {len(seeds):4} {label}: cases {seeds[:10]}")
    # rsync's own faults (its tree unlike the source where treecopy's is as
    # the source) are listed above but fail no run
    return 1 if hung or any(not label.startswith("rsync unlike") for label in classes) else 0


if __name__ == "__main__":
    sys.exit(main())
