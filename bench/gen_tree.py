#!/usr/bin/python3
"""Deterministic source trees for the kelvarin-init benchmarks.

Usage: gen_tree.py SCENARIO ROOT

Builds ROOT/opt-kelvarin, laid out like the real /opt/kelvarin:
  docs        20,000 files (200 B - 16 KiB) in 2,000 directories, depth <= 6,
              200 symlinks (relative, absolute, dangling), 5 named pipes,
              mixed modes, owners 1000..1005, ns atimes/mtimes
  docs-plain  the same tree without symlinks and named pipes (for copying
              over an existing copy: the copier refuses existing symlinks/pipes)
  small       2,000 files in 200 directories, 20 symlinks, 2 pipes
  flat        100,000 small files in one directory
  small200k   200,000 files (64 B - 4 KiB) in 20,000 directories, depth <= 6,
              2,000 symlinks, 20 named pipes; otherwise drawn as docs
  million     100 directories x 100 directories x 100 files of 32-400 B
              (1,010,101 entries with docs/kelvarin itself), mixed modes,
              owners and ns times; written by one process per core
  big         bin/kelvarin-server, one 1 GiB file
  sparse      bin/kelvarin-server, one 1 GiB file with three 1 MiB segments
              of random bytes (at 0, 512 MiB and 1 GiB - 1 MiB) and holes
              elsewhere; generation fails if the file system fills the holes

Everything comes from a fixed seed, so two runs give byte-identical trees
with identical metadata. A stamp file ROOT/.complete is written last; if it
matches, the tree is left alone (pass --force to rebuild).
"""
import multiprocessing
import os
import random
import shutil
import stat
import sys

SEED = 20240611
VERSION = "3"
# Appended to VERSION in the stamp of one tree, so a change to one
# generator rebuilds only that tree.
TREE_VERSION = {"million": ".1"}

UIDS = [1000, 1001, 1002, 1003, 1004, 1005]
GIDS = [1000, 1001, 1002, 1003, 1004, 1005, 0]
FILE_MODES = [0o644] * 10 + [0o600] * 3 + [0o755] * 3 + [0o444] * 2 + [0o640, 0o664, 0o400, 0o750]
RARE_FILE_MODES = [0o4755, 0o2755, 0o6750, 0o1644]
DIR_MODES = [0o755] * 10 + [0o750, 0o700, 0o2775, 0o2755, 0o775, 0o555, 0o1777]
EXTS = [".html", ".md", ".txt", ".json", ".png", ".svg", ".css", ".js", ""]

# Times between 2019-01-01 and 2024-01-01 (well in the past).
T_LO = 1546300800 * 10**9
T_HI = 1704067200 * 10**9

POOL_SIZE = 32 << 20


def rand_times(rng):
    mtime = rng.randrange(T_LO, T_HI)
    atime = mtime + rng.randrange(0, 400 * 86400 * 10**9)
    return atime, mtime


def set_meta(path, rng, mode, follow=True):
    uid = rng.choice(UIDS)
    gid = rng.choice(GIDS)
    # Owner first: chown clears set-id bits.
    os.chown(path, uid, gid, follow_symlinks=follow)
    if follow:
        os.chmod(path, mode)


def write_file(path, pool, rng, lo, hi):
    size = rng.randint(lo, hi)
    off = rng.randrange(0, POOL_SIZE - size)
    with open(path, "wb") as f:
        f.write(pool[off:off + size])
    return size


def file_mode(rng):
    if rng.random() < 0.01:
        return rng.choice(RARE_FILE_MODES)
    return rng.choice(FILE_MODES)


def gen_hier(top, rng, n_dirs, n_files, max_depth, n_links, n_fifos, specials, size_lo=200, size_hi=16 * 1024):
    pool = rng.randbytes(POOL_SIZE)
    # Directory skeleton: every new directory hangs off a random existing
    # one that still has room below it.
    dirs = [("", 0)]
    for i in range(n_dirs - 1):
        while True:
            parent, depth = rng.choice(dirs)
            if depth < max_depth:
                break
        name = "d%04d-%s" % (i, rng.choice(["api", "guide", "ref", "img", "ops", "misc", "howto"]))
        rel = os.path.join(parent, name) if parent else name
        dirs.append((rel, depth + 1))
    for rel, _ in dirs[1:]:
        os.mkdir(os.path.join(top, rel))

    files = []
    for i in range(n_files):
        parent, _ = rng.choice(dirs)
        name = "f%05d%s" % (i, rng.choice(EXTS))
        rel = os.path.join(parent, name) if parent else name
        path = os.path.join(top, rel)
        write_file(path, pool, rng, size_lo, size_hi)
        set_meta(path, rng, file_mode(rng))
        at, mt = rand_times(rng)
        os.utime(path, ns=(at, mt))
        files.append(rel)

    # Always draw the special entries so that both variants consume the same
    # random numbers for the directory metadata below.
    links = []
    link_targets = files + [d for d, _ in dirs[1:]]
    for i in range(n_links):
        parent, depth = rng.choice(dirs)
        name = "l%04d" % i
        rel = os.path.join(parent, name) if parent else name
        kind = rng.random()
        if kind < 0.5:
            target_rel = rng.choice(link_targets)
            target = os.path.relpath("/t/" + target_rel, "/t/" + parent)
        elif kind < 0.8:
            target = "/opt/kelvarin/docs/kelvarin/" + rng.choice(files)
        elif kind < 0.9:
            target = "../" * rng.randint(0, depth) + "missing-%04d.html" % i
        else:
            target = "/nonexistent/kelvarin/%04d" % i
        links.append((rel, target, rng.choice(UIDS), rng.choice(GIDS), rand_times(rng)))
    fifos = []
    for i in range(n_fifos):
        parent, _ = rng.choice(dirs)
        rel = os.path.join(parent, "p%02d.fifo" % i) if parent else "p%02d.fifo" % i
        fifos.append((rel, rng.choice([0o600, 0o644, 0o660]), rng.choice(UIDS), rng.choice(GIDS), rand_times(rng)))

    if specials:
        for rel, target, uid, gid, (at, mt) in links:
            path = os.path.join(top, rel)
            os.symlink(target, path)
            os.chown(path, uid, gid, follow_symlinks=False)
            os.utime(path, ns=(at, mt), follow_symlinks=False)
        for rel, mode, uid, gid, (at, mt) in fifos:
            path = os.path.join(top, rel)
            os.mkfifo(path)
            os.chown(path, uid, gid)
            os.chmod(path, mode)
            os.utime(path, ns=(at, mt))

    # Directories last, deepest first, so their times stick.
    meta = [(rel, rng.choice(DIR_MODES), rand_times(rng)) for rel, _ in dirs]
    for rel, mode, (at, mt) in sorted(meta, key=lambda m: -m[0].count("/") - (1 if m[0] else 0)):
        path = os.path.join(top, rel) if rel else top
        set_meta(path, rng, mode)
        os.utime(path, ns=(at, mt))


def gen_flat(top, rng, n_files):
    pool = rng.randbytes(POOL_SIZE)
    for i in range(n_files):
        path = os.path.join(top, "file-%06d.dat" % i)
        write_file(path, pool, rng, 64, 4096)
        set_meta(path, rng, file_mode(rng))
        at, mt = rand_times(rng)
        os.utime(path, ns=(at, mt))
    set_meta(top, rng, 0o755)
    os.utime(top, ns=rand_times(rng))


SPARSE_SEGMENT = 1 << 20


def gen_sparse(path, rng, size):
    """SIZE bytes: random 1 MiB segments at the start, the middle and the end,
    holes elsewhere (ftruncate, then pwrite of the segments only)."""
    offsets = [0, size // 2, size - SPARSE_SEGMENT]
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
    try:
        os.ftruncate(fd, size)
        for off in offsets:
            os.pwrite(fd, rng.randbytes(SPARSE_SEGMENT), off)
        os.fsync(fd)
        allocated = os.fstat(fd).st_blocks * 512
    finally:
        os.close(fd)
    data = len(offsets) * SPARSE_SEGMENT
    if allocated > 2 * data:
        sys.exit("sparse: %s has %d MiB allocated for %d MiB of data: the file system "
                 "there does not keep holes" % (path, allocated >> 20, data >> 20))
    os.chown(path, 1000, 1000)
    os.chmod(path, 0o755)
    os.utime(path, ns=rand_times(rng))


def gen_big(path, rng, size):
    block = bytearray(rng.randbytes(1 << 20))
    with open(path, "wb") as f:
        for i in range(size >> 20):
            block[0:32] = ("kelvarin-bench chunk %010d\n" % i).encode()
            f.write(block)
    os.chown(path, 1000, 1000)
    os.chmod(path, 0o755)
    os.utime(path, ns=rand_times(rng))


MILLION_FAN = 100


def gen_million_branch(args):
    """One top-level directory of the million tree, from its own seed, so the
    branches can be written in parallel and still come out the same."""
    top, i = args
    rng = random.Random("%d/million/%d" % (SEED, i))
    pool = rng.randbytes(64 << 10)
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC
    d1 = os.path.join(top, "part-%02d" % i)
    os.mkdir(d1)
    d1fd = os.open(d1, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    for j in range(MILLION_FAN):
        d2 = "sect-%02d" % j
        os.mkdir(d2, dir_fd=d1fd)
        d2fd = os.open(d2, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC, dir_fd=d1fd)
        for k in range(MILLION_FAN):
            size = rng.randint(32, 400)
            off = rng.randrange(0, len(pool) - size)
            fd = os.open("page-%02d%s" % (k, rng.choice(EXTS)), flags, 0o600, dir_fd=d2fd)
            os.write(fd, pool[off:off + size])
            # Owner first: chown clears set-id bits.
            os.fchown(fd, rng.choice(UIDS), rng.choice(GIDS))
            os.fchmod(fd, file_mode(rng))
            os.utime(fd, ns=rand_times(rng))
            os.close(fd)
        # A directory's own metadata after its entries, so its times stick.
        os.fchown(d2fd, rng.choice(UIDS), rng.choice(GIDS))
        os.fchmod(d2fd, rng.choice(DIR_MODES))
        os.utime(d2fd, ns=rand_times(rng))
        os.close(d2fd)
    os.fchown(d1fd, rng.choice(UIDS), rng.choice(GIDS))
    os.fchmod(d1fd, rng.choice(DIR_MODES))
    os.utime(d1fd, ns=rand_times(rng))
    os.close(d1fd)
    return i


def gen_million(top, rng):
    jobs = [(top, i) for i in range(MILLION_FAN)]
    with multiprocessing.get_context("fork").Pool(os.cpu_count() or 1) as pool:
        for n, _ in enumerate(pool.imap_unordered(gen_million_branch, jobs), 1):
            if n % 10 == 0:
                print("million: %d of %d directories written" % (n, MILLION_FAN), flush=True)
    set_meta(top, rng, 0o755)
    os.utime(top, ns=rand_times(rng))


SCENARIOS = {
    "docs": lambda top, rng: gen_hier(top, rng, 2000, 20000, 6, 200, 5, True),
    "docs-plain": lambda top, rng: gen_hier(top, rng, 2000, 20000, 6, 200, 5, False),
    "small": lambda top, rng: gen_hier(top, rng, 200, 2000, 6, 20, 2, True),
    "flat": lambda top, rng: gen_flat(top, rng, 100000),
    "small200k": lambda top, rng: gen_hier(top, rng, 20000, 200000, 6, 2000, 20, True, 64, 4096),
    "million": gen_million,
    "big": None,
    "sparse": None,
}


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    force = "--force" in sys.argv
    if len(args) != 2 or args[0] not in SCENARIOS:
        sys.exit("usage: gen_tree.py [--force] {%s} ROOT" % "|".join(SCENARIOS))
    scenario, root = args
    stamp_path = os.path.join(root, ".complete")
    stamp = "%s %s%s %d\n" % (scenario, VERSION, TREE_VERSION.get(scenario, ""), SEED)
    try:
        with open(stamp_path) as f:
            if f.read() == stamp and not force:
                print("%s: up to date (%s)" % (scenario, root))
                return
    except FileNotFoundError:
        pass

    src = os.path.join(root, "opt-kelvarin")
    if os.path.exists(stamp_path):
        os.unlink(stamp_path)
    if os.path.lexists(src):
        shutil.rmtree(src)
    os.makedirs(src, exist_ok=True)
    os.umask(0o022)
    rng = random.Random("%d/%s" % (SEED, scenario.replace("-plain", "")))
    if scenario in ("big", "sparse"):
        os.mkdir(os.path.join(src, "bin"))
        gen = gen_big if scenario == "big" else gen_sparse
        gen(os.path.join(src, "bin", "kelvarin-server"), rng, 1 << 30)
    else:
        os.makedirs(os.path.join(src, "docs", "kelvarin"))
        SCENARIOS[scenario](os.path.join(src, "docs", "kelvarin"), rng)
    with open(stamp_path, "w") as f:
        f.write(stamp)
    print("%s: generated under %s" % (scenario, root))


if __name__ == "__main__":
    main()
