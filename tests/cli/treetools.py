"""Shared pieces of the treecopy command-line tests: fixture trees, a record of
a tree taken without disturbing it, the comparison of two records, and the
runner of side-by-side tables (a command run by cp or rsync and by treecopy
over identical fixtures).

A record is taken in two passes: first lstat and extended attributes of every
entry (neither moves a time), then link texts and file contents (readlink and
read move access times, of the copy only, whose times were already noted).
Reading a directory moves its access time too, so each directory is lstat'ed
before it is listed.
"""
import collections
import hashlib
import os
import random
import re
import shutil
import stat
import struct
import subprocess
import sys
import tempfile

MiB = 1 << 20
USER = 1000  # the unprivileged user of the tests, uid and gid


def kind(mode):
    for test, name in ((stat.S_ISREG, "file"), (stat.S_ISDIR, "dir"), (stat.S_ISLNK, "link"),
                       (stat.S_ISFIFO, "fifo"), (stat.S_ISSOCK, "socket"), (stat.S_ISCHR, "char"),
                       (stat.S_ISBLK, "block")):
        if test(mode):
            return name
    return "other"


# ---------------------------------------------------------------- fixtures

def cap_bytes():
    """security.capability granting cap_net_bind_service, effective."""
    return struct.pack("<5I", 0x02000001, 1 << 10, 0, 0, 0)


def acl_bytes(entries):
    """A POSIX ACL as the kernel stores it: (tag, perm, id) entries, sorted."""
    out = struct.pack("<I", 2)
    for tag, perm, ident in sorted(entries):
        out += struct.pack("<HHI", tag, perm, ident)
    return out


NO_ID = 0xFFFFFFFF
ACL_ACCESS = acl_bytes([(0x01, 7, NO_ID), (0x02, 5, USER), (0x04, 5, NO_ID), (0x08, 7, 65534),
                        (0x10, 7, NO_ID), (0x20, 5, NO_ID)])
ACL_DEFAULT = acl_bytes([(0x01, 7, NO_ID), (0x04, 5, NO_ID), (0x08, 5, USER), (0x10, 5, NO_ID),
                         (0x20, 0, NO_ID)])


class Builder:
    """Creates entries under a root and remembers every path made, so that
    times can be set and later restored without listing any directory."""

    def __init__(self, root):
        self.root = root
        self.paths = []
        self.later = []  # (path, owner, mode) applied once everything exists
        os.makedirs(root, exist_ok=True)
        self.paths.append(root)

    def p(self, rel):
        return os.path.join(self.root, rel)

    def dir(self, rel, mode=0o755, owner=None):
        path = self.p(rel)
        os.makedirs(path, exist_ok=True)
        self.paths.append(path)
        self.later.append((path, owner, mode))
        return path

    def file(self, rel, data=b"", mode=0o644, owner=None, xattrs=()):
        path = self.p(rel)
        with open(path, "wb") as f:
            f.write(data)
        self.paths.append(path)
        for name, value in xattrs:
            os.setxattr(path, name, value)
        self.later.append((path, owner, mode))
        return path

    def sparse(self, rel, size, segments, mode=0o644):
        """A file of SIZE bytes holding data only at the (offset, length) SEGMENTS."""
        path = self.p(rel)
        r = random.Random(rel)
        with open(path, "wb") as f:
            for off, length in segments:
                f.seek(off)
                f.write(r.randbytes(length))
            f.truncate(size)
        self.paths.append(path)
        self.later.append((path, None, mode))
        return path

    def link(self, rel, text, owner=None):
        path = self.p(rel)
        os.symlink(text, path)
        self.paths.append(path)
        if owner:
            os.lchown(path, *owner)
        return path

    def fifo(self, rel, mode=0o644, owner=None):
        path = self.p(rel)
        os.mkfifo(path)
        self.paths.append(path)
        self.later.append((path, owner, mode))
        return path

    def hardlink(self, existing_rel, rel):
        path = self.p(rel)
        os.link(self.p(existing_rel), path, follow_symlinks=False)
        self.paths.append(path)
        return path

    def finish(self, seed=0):
        """Owners, then modes (a chown clears set-id bits), then times to the
        nanosecond, all far in the past (so that reading an entry moves its
        access time under relatime: a copy that takes times after reading
        gets them wrong)."""
        for path, owner, mode in self.later:
            if owner is not None:
                os.lchown(path, *owner)
        for path, owner, mode in self.later:
            os.chmod(path, mode)
        r = random.Random(seed)
        for path in self.paths:
            a = 1_400_000_000 * 10**9 + r.randrange(10**17)
            m = 1_400_000_000 * 10**9 + r.randrange(10**17)
            os.utime(path, ns=(a, m), follow_symlinks=False)
        self.snapshot = [(p, os.lstat(p).st_atime_ns, os.lstat(p).st_mtime_ns) for p in self.paths]
        return self

    def restore_times(self):
        """Puts back the times a previous copy moved by reading the source."""
        for path, a, m in self.snapshot:
            os.utime(path, ns=(a, m), follow_symlinks=False)


def build_rich(b, setid=True, private=True, caps=True):
    """Every kind of entry but sockets and devices, with the attributes a copy
    has to keep. SETID: set-user-ID and set-group-ID files; PRIVATE: entries
    only root can read; CAPS: a file with a capability. Returns the builder
    (call finish() after adding more)."""
    rnd = random.Random(b.root)
    b.file("plain.txt", b"hello\n")
    b.file("empty")
    b.file("random.bin", rnd.randbytes(200 * 1024))
    b.file("exec.sh", b"#!/bin/sh\necho hi\n", mode=0o755)
    b.file("read-only", b"ro\n", mode=0o444)
    b.file("owned-user", b"u\n", mode=0o640, owner=(USER, USER))
    b.file("owned-nobody", b"n\n", mode=0o600 if private else 0o644, owner=(65534, 65534))
    b.file("owned-mixed", b"m\n", mode=0o664, owner=(0, USER))
    if setid:
        b.file("setuid", b"su\n", mode=0o4755)
        b.file("setgid-user", b"sg\n", mode=0o2755, owner=(USER, USER))
        b.file("setuid-user", b"su\n", mode=0o4711, owner=(USER, USER))
    if private:
        b.file("zero-mode", b"z\n", mode=0o000)
    b.dir("dirs")
    b.dir("dirs/empty")
    b.dir("dirs/d0555", mode=0o555)
    b.file("dirs/d0555/in", b"in 0555\n")
    if private:
        b.dir("dirs/d0700", mode=0o700)
        b.file("dirs/d0700/in", b"in 0700\n")
    b.dir("dirs/d1777", mode=0o1777)
    b.file("dirs/d1777/in", b"in 1777\n", owner=(65534, 65534))
    b.dir("dirs/d2755", mode=0o2755, owner=(0, USER))
    b.file("dirs/d2755/in", b"in 2755\n", owner=(0, USER))
    b.dir("dirs/owned", mode=0o750, owner=(USER, USER))
    b.dir("dirs/a/b/c/d/e")
    for rel in ("dirs/a", "dirs/a/b", "dirs/a/b/c", "dirs/a/b/c/d"):
        b.paths.append(b.p(rel))
    b.file("dirs/a/b/c/d/e/deep.txt", b"deep\n")
    b.dir("links")
    b.link("links/absolute", "/etc/passwd")
    b.link("links/absolute-into", b.p("plain.txt"))
    b.link("links/relative", "../plain.txt")
    b.link("links/dangling", "does-not-exist")
    b.link("links/to-dir", "../dirs")
    b.link("links/loop", "loop")
    b.link("links/owned", "../plain.txt", owner=(USER, USER))
    b.link("links/long", "x/" * 1000 + "end")
    b.dir("pipes")
    b.fifo("pipes/fifo")
    b.fifo("pipes/private", mode=0o600, owner=(65534, 65534))
    b.dir("hard")
    b.dir("hard/sub")
    b.file("hard/one", b"shared by three names\n")
    b.hardlink("hard/one", "hard/sub/two")
    b.hardlink("hard/one", "dirs/a/three")
    b.file("hard/pair1", rnd.randbytes(5000), mode=0o600, owner=(USER, USER))
    b.hardlink("hard/pair1", "hard/sub/pair2")
    b.dir("sparse")
    b.sparse("sparse/two-segments", 8 * MiB, [(1 * MiB, 100 * 1024), (5 * MiB, 50 * 1024)])
    b.sparse("sparse/all-hole", 8 * MiB, [])
    b.sparse("sparse/ends-in-data", 4 * MiB + 4096, [(0, 64 * 1024), (4 * MiB, 4096)])
    b.dir("xattr")
    b.file("xattr/user", b"x\n", xattrs=[("user.one", b"value"), ("user.binary", b"\0\xff\x01"),
                                          ("user.empty", b"")])
    if caps:
        b.file("xattr/capability", b"#!/bin/sh\n", mode=0o755, xattrs=[("security.capability", cap_bytes())])
    b.dir("xattr/acl-dir", mode=0o775)
    b.file("xattr/acl-dir/in", b"acl\n")
    b.file("xattr/acl-file", b"acl\n")
    b.dir("xattr/user-dir")
    b.dir("names")
    for name in ("with space", "new\nline", "-leading-dash", os.fsdecode(b"bad\xff\xfebytes"), "n" * 255,
                 "\u00fcn\u00efc\u00f6d\u00e9", "quote'\"\\*?[", "tab\tname", " leading-space",
                 "trailing-space "):
        b.file(os.path.join("names", name), name.encode("utf-8", "surrogateescape") + b"\n")
    b.dir("names/odd dir \n" + os.fsdecode(b"\xff"))
    b.file("names/odd dir \n" + os.fsdecode(b"\xff") + "/-f", b"odd\n")
    b.link("names/" + "l" * 255, "n" * 255)
    return b


def add_acls(b):
    """ACLs last: setting one rewrites the group bits of the mode."""
    os.setxattr(b.p("xattr/acl-dir"), "system.posix_acl_access", ACL_ACCESS)
    os.setxattr(b.p("xattr/acl-dir"), "system.posix_acl_default", ACL_DEFAULT)
    os.setxattr(b.p("xattr/acl-file"), "system.posix_acl_access", ACL_ACCESS)
    os.setxattr(b.p("xattr/user-dir"), "user.dir", b"on a directory")


def build_small(b):
    """A second, small source: followed links only (no dangling ones), so it
    can be copied with -L."""
    b.file("f", b"small\n", mode=0o640, owner=(USER, 0))
    b.link("lf", "f")
    b.dir("sub", mode=0o711)
    b.file("sub/g", b"g\n")
    b.link("ldir", "../outside")  # a directory read once, even under -L
    b.hardlink("sub/g", "g2")
    b.fifo("pipe", mode=0o620)
    return b


def build_linked_specials(b):
    """Hard links to symbolic links and to named pipes (cp -a keeps them)."""
    b.dir("sub")
    b.link("symlink1", "target")
    b.hardlink("symlink1", "sub/symlink2")
    b.fifo("fifo1", mode=0o640)
    b.hardlink("fifo1", "sub/fifo2")
    return b


def build_bulk(b, top, dirs, files, big_files=0, big_size=32 * MiB):
    """Many empty files and a few big ones: a tree that takes a while. (Not
    many small files with data: deleting them costs a discard each on this
    disk, seconds for thousands.)"""
    r = random.Random(top)
    b.dir(top)
    for d in range(dirs):
        b.dir(f"{top}/d{d:03d}")
        for f in range(files):
            b.file(f"{top}/d{d:03d}/f{f:04d}", mode=r.choice((0o644, 0o600, 0o755)))
    for i in range(big_files):
        b.file(f"{top}/big{i}", r.randbytes(1 << 16) * (big_size >> 16))


# ---------------------------------------------------------------- records

class Entry:
    __slots__ = ("kind", "mode", "uid", "gid", "atime", "mtime", "size", "blocks", "inode", "xattrs", "text",
                 "digest", "segments")


def record(top):
    """{relative path: Entry} of the tree at TOP ('' for TOP itself)."""
    out = {}

    def walk(path, rel):
        st = os.lstat(path)
        e = Entry()
        e.kind = kind(st.st_mode)
        e.mode = stat.S_IMODE(st.st_mode)
        e.uid, e.gid = st.st_uid, st.st_gid
        e.atime, e.mtime = st.st_atime_ns, st.st_mtime_ns
        e.size, e.blocks = st.st_size, st.st_blocks
        e.inode = (st.st_dev, st.st_ino)
        e.xattrs = {n: os.getxattr(path, n, follow_symlinks=False)
                    for n in sorted(os.listxattr(path, follow_symlinks=False))}
        e.text = e.digest = e.segments = None
        out[rel] = e
        if e.kind == "dir":
            for name in sorted(os.listdir(path)):
                walk(os.path.join(path, name), os.path.join(rel, name) if rel else name)

    walk(top, "")
    seen = {}
    for rel, e in out.items():  # second pass: what moves access times
        path = os.path.join(top, rel) if rel else top
        if e.kind == "link":
            e.text = os.readlink(path)
        elif e.kind == "file":
            if e.inode not in seen:
                seen[e.inode] = content(path)
            e.digest, e.segments = seen[e.inode]
    return out


def put_back_times(top, rec):
    """Gives the tree at TOP the times in REC again (undoing what reading it for
    the record moved), so that a second copy finds it as the first left it."""
    for rel, e in rec.items():
        os.utime(os.path.join(top, rel) if rel else top, ns=(e.atime, e.mtime), follow_symlinks=False)


def content(path):
    """(sha256, number of data segments) of a regular file."""
    h = hashlib.sha256()
    segments = 0
    fd = os.open(path, os.O_RDONLY)
    try:
        size = os.fstat(fd).st_size
        pos = 0
        while pos < size:
            try:
                pos = os.lseek(fd, pos, os.SEEK_DATA)
            except OSError:
                break
            end = os.lseek(fd, pos, os.SEEK_HOLE)
            segments += 1
            pos = end
        os.lseek(fd, 0, os.SEEK_SET)
        while True:
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                break
            h.update(chunk)
    finally:
        os.close(fd)
    return h.hexdigest(), segments


def partition(rec):
    """Names of the same inode (hard-link groups), as a set of frozensets."""
    groups = {}
    for rel, e in rec.items():
        if e.kind != "dir":
            groups.setdefault(e.inode, set()).add(rel)
    return {frozenset(g) for g in groups.values() if len(g) > 1}


def compare(expected, got, skip_top_times=False, times=True, owners=True, blocks=True, untimed=(),
            mode_mask=0o7777):
    """Differences between two records, one line each (empty when equal).
    UNTIMED: names whose times are not compared."""
    out = []
    show = lambda rel: repr(rel or ".")
    for rel in sorted(set(expected) - set(got)):
        out.append(f"{show(rel)}: missing")
    for rel in sorted(set(got) - set(expected)):
        out.append(f"{show(rel)}: extra entry")
    for rel in sorted(set(expected) & set(got)):
        x, g = expected[rel], got[rel]
        if x.kind != g.kind:
            out.append(f"{show(rel)}: a {g.kind}, expected a {x.kind}")
            continue

        def want(what, a, b):
            if a != b:
                out.append(f"{show(rel)}: {what} {a!r}, expected {b!r}")

        want("mode", oct(g.mode & mode_mask), oct(x.mode & mode_mask))
        if owners:
            want("owner", (g.uid, g.gid), (x.uid, x.gid))
        if times and rel not in untimed and not (rel == "" and skip_top_times):
            want("atime", g.atime, x.atime)
            want("mtime", g.mtime, x.mtime)
        for n in sorted(set(x.xattrs) | set(g.xattrs)):
            if n not in g.xattrs:
                out.append(f"{show(rel)}: extended attribute {n} missing")
            elif n not in x.xattrs:
                out.append(f"{show(rel)}: extended attribute {n} not expected")
            elif g.xattrs[n] != x.xattrs[n]:
                out.append(f"{show(rel)}: extended attribute {n} = {g.xattrs[n]!r}, expected {x.xattrs[n]!r}")
        if x.kind == "link":
            want("link text", g.text, x.text)
        if x.kind == "file":
            want("size", g.size, x.size)
            if g.digest != x.digest:
                out.append(f"{show(rel)}: contents differ")
            if blocks and abs(g.blocks - x.blocks) > 8 * max(1, x.segments):
                out.append(f"{show(rel)}: {g.blocks} blocks allocated, expected {x.blocks} "
                           f"(+-8 per data segment, {x.segments} segments)")
    px, pg = partition(expected), partition(got)
    for grp in sorted(px - pg, key=sorted):
        out.append(f"hard links: {sorted(grp)} not one inode as in the reference")
    for grp in sorted(pg - px, key=sorted):
        out.append(f"hard links: {sorted(grp)} share an inode, unlike in the reference")
    return out


# ---------------------------------------------------------------- running

class Results:
    """Counts cases; prints a FAIL line per failed case and the closing line."""

    def __init__(self):
        self.passed = self.failed = 0

    def check(self, name, problems, limit=12):
        if problems:
            self.failed += 1
            print(f"FAIL {name}")
            for line in problems[:limit]:
                print(f"    {line}")
            if len(problems) > limit:
                print(f"    ... {len(problems) - limit} more")
        else:
            self.passed += 1
            print(f"ok   {name}")
        sys.stdout.flush()
        return not problems

    def finish(self):
        print(f"{self.passed} passed, {self.failed} failed")
        return 1 if self.failed else 0


def run(argv, **kw):
    kw.setdefault("capture_output", True)
    kw.setdefault("timeout", 120)
    if "input" not in kw:
        kw.setdefault("stdin", subprocess.DEVNULL)
    if kw.get("text"):
        kw.setdefault("errors", "surrogateescape")  # names that are not UTF-8
    return subprocess.run(argv, **kw)


def outcome(r, status=0, stderr_empty=True):
    """Problems with a finished run's status and standard error."""
    out = []
    err = r.stderr.decode(errors="replace") if isinstance(r.stderr, bytes) else r.stderr
    if r.returncode != status:
        out.append(f"exit {r.returncode}, expected {status}; stderr: {err.strip()[:600]!r}")
    elif stderr_empty and err:
        out.append(f"unexpected stderr: {err.strip()[:600]!r}")
    return out


def remove(path):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.unlink(path)


def needs_root():
    if os.geteuid() != 0:
        print("skipped: needs root")
        sys.exit(77)


def workdir(name):
    os.umask(0o022)
    d = tempfile.mkdtemp(prefix=f"treecopy-{name}.", dir="/tmp")
    os.chmod(d, 0o755)
    return d


def install_binary(binary, work):
    """A copy of the program that any user may run (the build folder may not be)."""
    d = os.path.join(work, "bin")
    os.makedirs(d, exist_ok=True)
    os.chmod(d, 0o755)
    dst = os.path.join(d, "treecopy")
    shutil.copy(binary, dst)
    os.chmod(dst, 0o755)
    return dst


def as_user(argv, chown_cap=False):
    pre = ["setpriv", f"--reuid={USER}", f"--regid={USER}", "--clear-groups"]
    if chown_cap:
        pre += ["--inh-caps=+chown", "--ambient-caps=+chown"]
    return pre + argv


# ---------------------------------------------------------------- side by side
#
# A table row is one command line run twice, by the reference (GNU cp, or
# rsync -a --delete where the row says so) and by treecopy, each over its own
# fresh copy of the row's fixture; both must end with the same status, the
# same standard error (the program's name aside) and the same tree. A row
# with an EXPECT is treecopy's alone (an option the reference lacks, or a
# deliberate difference from it) and states its outcome instead.

# messages and quotes as the C locale prints them, for the reference and for
# treecopy alike
C_LOCALE = dict(os.environ, LC_ALL="C")


def run_c(argv, **kw):
    """run() in the C locale, as every reference and every treecopy compared
    with one runs."""
    return run(argv, env=C_LOCALE, **kw)


def row(setup, cmd, **kw):
    """A row: SETUP makes the fixture (bash -e, in a fresh work directory, as
    root); CMD is run by bash with {cp} as the reference and as treecopy.
    Optional: AFTER, run once fixed_times() has given every entry its times
    (for rows about modification times); REF, the reference's own command
    ({cp} is cp; for rsync or an older spelling of an option); STDIN, bytes
    fed to the command; USER, the uid that runs it (the work directory is
    made its own); USERNS, run it as root of a user namespace of its own
    (where root's files belong to nobody); TIMES, paths whose access and
    modification times must match too; BLOCKS, compare the blocks
    allocated; NEEDS, what the machine must have (see facilities(); a
    name, or several in a tuple); NOTE,
    what tells the row from others with the same command; EXPECT, a
    treecopy-only row's outcome (see expect())."""
    return dict(setup=setup, cmd=cmd, **kw)


def want(kind, mode=None, owner=None, data=None, times_of=None):
    """An entry a treecopy-only row expects: its KIND, and where given its
    MODE, OWNER (uid, gid), DATA (bytes) and the times the entry TIMES_OF
    had before the command."""
    return dict(kind=kind, mode=mode, owner=owner, data=data, times_of=times_of)


def expect(status=0, stderr=(), tree=None, same=(), names=(), not_named=(), unchanged=False):
    """A treecopy-only row's outcome. STDERR: a regular expression per line;
    TREE: {path: want(...), or None for a name that must not exist}, other
    paths not looked at; SAME: paths whose inode and change time are as
    before; NAMES / NOT_NAMED: patterns some line of the output must / no
    line may match; UNCHANGED: nothing but access times moved."""
    return dict(status=status, stderr=list(stderr), tree=tree or {}, same=list(same), names=list(names),
                not_named=list(not_named), unchanged=unchanged)


def row_name(r):
    """The row's command as the report names it (cp, or treecopy for a
    treecopy-only row), its note and its user."""
    note = f" [{r['note']}]" if r.get("note") else ""
    who = f" (as uid {r['user']})" if r.get("user") else ""
    shown = "treecopy" if "expect" in r or reference(r) == "rsync" else "cp"
    return r["cmd"].replace("{cp}", shown) + note + who


def fixed_times(top):
    """Gives every entry under TOP times far in the past that depend on its
    path alone, so both fixtures of a row carry the same times (and reading
    an entry moves its access time)."""
    for d, dirs, files in os.walk(top):
        for path in [d] + [os.path.join(d, n) for n in dirs + files]:
            h = int(hashlib.sha256(os.path.relpath(path, top).encode(errors="surrogateescape")).hexdigest(), 16)
            a = 1_400_000_000 * 10**9 + h % 10**17
            m = 1_400_000_000 * 10**9 + (h >> 64) % 10**17
            os.utime(path, ns=(a, m), follow_symlinks=False)


def prepare(r, w):
    """Row R's fixture made afresh in W, its times fixed (then AFTER run);
    returns its record, with the times as they are now."""
    shutil.rmtree(w, ignore_errors=True)
    os.mkdir(w)
    os.chmod(w, 0o755)
    if r.get("user"):
        os.chown(w, r["user"], r["user"])
    subprocess.run(["bash", "-e", "-c", r["setup"]], cwd=w, check=True, timeout=60)
    fixed_times(w)
    if r.get("after"):
        subprocess.run(["bash", "-e", "-c", r["after"]], cwd=w, check=True, timeout=60)
    before = record(w)
    put_back_times(w, before)
    return before


# how a command ended: status, standard output and error (text, bytes that
# are not UTF-8 kept), and the tree it left (a record, or None)
Outcome = collections.namedtuple("Outcome", "status out err tree")


def execute(r, w, prog, cmd=None):
    """Runs CMD (row R's own by default) in W, {cp} standing for PROG, as
    R's user, fed R's STDIN, in the C locale; its Outcome (no tree)."""
    argv = ["bash", "-c", (cmd or r["cmd"]).replace("{cp}", prog)]
    if r.get("userns"):
        argv = ["unshare", "--user", "--map-root-user"] + argv
    if r.get("user"):
        argv = as_user(argv)
    res = run_c(argv, cwd=w, input=r.get("stdin", b""))
    dec = lambda b: b.decode(errors="surrogateescape")
    return Outcome(res.returncode, dec(res.stdout), dec(res.stderr), None)


def reference(r):
    """The program row R compares treecopy with."""
    return "rsync" if r.get("ref", "").startswith("rsync") else "cp"


def side_by_side(r, w, prog, trees=True):
    """Row R run by its reference and then by PROG (treecopy, perhaps with
    options), each over a fixture of its own made in W: their Outcomes, each
    with the tree it left unless TREES is false."""
    outcomes = []
    for p, cmd in (("cp", r.get("ref", r["cmd"])), (prog, r["cmd"])):
        prepare(r, w)
        o = execute(r, w, p, cmd)
        outcomes.append(o._replace(tree=record(w)) if trees else o)
    return outcomes


def as_treecopy(stderr):
    """cp's standard error as treecopy would print it, also where a prompt,
    which ends in no newline, puts the next message in the middle of a line."""
    out = re.sub(r"^cp: ", "treecopy: ", stderr, flags=re.M)
    return out.replace("Try 'cp --help'", "Try 'treecopy --help'").replace("? cp: ", "? treecopy: ")


def differences(r, ref, got, in_order=True):
    """Problems with treecopy's Outcome GOT against the reference's REF for
    row R, none when they agree: the same status; the same standard error as
    treecopy words it (IN_ORDER false: the same lines in any order, ending
    alike); where both trees were recorded the same tree, the times of R's
    TIMES only, the blocks allocated if R says BLOCKS."""
    problems = []
    if got.status != ref.status:
        problems.append("exit statuses differ")
    expected = as_treecopy(ref.err)
    if in_order:
        same_err = got.err == expected
    else:
        same_err = sorted(got.err.splitlines()) == sorted(expected.splitlines()) and got.err[-1:] == expected[-1:]
    if not same_err:
        problems.append("standard errors differ")
    if ref.tree is not None and got.tree is not None:
        untimed = (set(ref.tree) | set(got.tree)) - set(r.get("times", ()))
        problems += [f"tree: {line} (the reference's tree)"
                     for line in compare(ref.tree, got.tree, blocks=r.get("blocks", False), untimed=untimed)]
    if problems:
        problems[:0] = [f"{reference(r) + ':':9} exit {ref.status}, stderr {ref.err!r}",
                        f"treecopy: exit {got.status}, stderr {got.err!r}"]
    return problems


def differential(r, w, tc):
    """Row R run by its reference and by treecopy TC: the differences."""
    return differences(r, *side_by_side(r, w, tc))


def identity(path):
    """Inode and change time: what any write or attribute change moves."""
    st = os.lstat(path)
    return st.st_ino, st.st_ctime_ns


def stated(r, w, tc):
    """A treecopy-only row R run by TC: the problems with its outcome
    against R's EXPECT, none when it holds."""
    x = r["expect"]
    before = prepare(r, w)
    was = {rel: identity(os.path.join(w, rel)) for rel in before if rel}
    status, out, err, _ = execute(r, w, tc)
    got = record(w)
    problems = []
    if status != x["status"]:
        problems.append(f"exit status expected {x['status']}")
    lines = err.splitlines()
    if len(lines) != len(x["stderr"]) or not all(re.fullmatch(p, l) for p, l in zip(x["stderr"], lines)):
        problems.append(f"standard error expected as lines matching {x['stderr']!r}")
    printed = (out + err).splitlines()
    for p in x["names"]:
        if not any(re.fullmatch(p, l) for l in printed):
            problems.append(f"no line printed matches {p!r}")
    for p in x["not_named"]:
        if any(re.fullmatch(p, l) for l in printed):
            problems.append(f"a line printed matches {p!r}")
    for rel, wanted in x["tree"].items():
        problems += [f"tree: {rel!r} {p}" for p in entry_problems(w, rel, got.get(rel), wanted, before)]
    for rel in x["same"]:
        if identity(os.path.join(w, rel)) != was[rel]:
            problems.append(f"tree: {rel!r} rewritten or changed (inode, change time), expected left alone")
    if x["unchanged"]:
        problems += [f"tree: {line}" for line in compare(before, got, times=False)]
        problems += [f"tree: {rel!r} changed (inode, change time)" for rel in was
                     if rel in got and identity(os.path.join(w, rel)) != was[rel]]
    if problems:
        problems.insert(0, f"treecopy: exit {status}, stdout {out[-400:]!r}, stderr {err!r}")
    return problems


def entry_problems(w, rel, e, wanted, before):
    """Entry E (from a record; None if absent) at REL under W against WANTED
    (a want(), or None for no entry); BEFORE: the record of the fixture."""
    if wanted is None:
        return [] if e is None else ["exists, expected none"]
    if e is None:
        return ["missing"]
    if e.kind != wanted["kind"]:
        return [f"a {e.kind}, expected a {wanted['kind']}"]
    problems = []
    if wanted["mode"] is not None and e.mode != wanted["mode"]:
        problems.append(f"mode {oct(e.mode)}, expected {oct(wanted['mode'])}")
    if wanted["owner"] is not None and (e.uid, e.gid) != wanted["owner"]:
        problems.append(f"owner {e.uid}:{e.gid}, expected {wanted['owner'][0]}:{wanted['owner'][1]}")
    if wanted["data"] is not None:
        with open(os.path.join(w, rel), "rb") as f:
            data = f.read()
        if data != wanted["data"]:
            problems.append(f"holds {data!r}, expected {wanted['data']!r}")
    if wanted["times_of"] is not None:
        o = before[wanted["times_of"]]
        if (e.atime, e.mtime) != (o.atime, o.mtime):
            problems.append(f"times {(e.atime, e.mtime)}, expected those {wanted['times_of']!r} had: "
                            f"{(o.atime, o.mtime)}")
    return problems


def facilities():
    """What each NEEDS name lacks here: {name: reason}, empty when present."""
    lacks = {}
    if shutil.which("rsync") is None:
        lacks["rsync"] = "rsync is not installed"
    r = run(["unshare", "--mount", "--propagation", "private", "true"])
    if r.returncode != 0:
        lacks["mount"] = f"no private mount namespace: {r.stderr.decode(errors='replace').strip()}"
    if run(as_user(["unshare", "--user", "--map-root-user", "true"])).returncode != 0:
        lacks["userns"] = "no user namespaces here"
    probe = tempfile.mkdtemp(prefix="treecopy-immutable.", dir="/tmp")
    try:
        f = os.path.join(probe, "f")
        open(f, "w").close()
        r = run(["chattr", "+i", f])
        if r.returncode != 0:
            lacks["immutable"] = f"no immutable files in /tmp: {r.stderr.decode(errors='replace').strip()}"
        run(["chattr", "-i", f])
    except OSError as e:
        lacks["immutable"] = f"no chattr: {e}"
    finally:
        shutil.rmtree(probe, ignore_errors=True)
    return lacks


def run_table(rows, label, check=None):
    """Runs the side-by-side table ROWS with the treecopy named by the first
    argument, in a work directory named after LABEL: each row through
    CHECK(row, work dir, treecopy) (by default differential(), or stated()
    for a row with an EXPECT), a row whose NEEDS this machine lacks skipped.
    Returns the exit status."""
    needs_root()
    base = workdir(label)
    res = Results()
    skipped = 0
    try:
        tc = install_binary(os.path.abspath(sys.argv[1]), base)
        w = os.path.join(base, "case")
        lacks = facilities()
        for r in rows:
            name = row_name(r)
            needs = r.get("needs") or ()
            missing = [n for n in ((needs,) if isinstance(needs, str) else needs) if n in lacks]
            if missing:
                print(f"skip {name}: {lacks[missing[0]]}")
                skipped += 1
                continue
            try:
                problems = (check or (stated if "expect" in r else differential))(r, w, tc)
            except (subprocess.SubprocessError, OSError) as e:
                problems = [f"could not run: {e}"]
            res.check(name, problems, limit=40)
    finally:
        shutil.rmtree(base, ignore_errors=True)
    if skipped:
        print(f"{skipped} skipped")
    return res.finish()
