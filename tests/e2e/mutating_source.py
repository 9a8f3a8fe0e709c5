#!/usr/bin/env python3
"""The real launcher on a source that other threads change while it copies:
renames, swaps of every kind for every kind (file, directory, link out of the
source, named pipe), deletes, appends, truncations and mode changes. Every
run must end with status 0 and the success lines, and nothing from outside
the source may reach the destination. (No sockets: one that is there when
its directory is listed fails the copy, as any socket in a source does.)

    mutating_source.py KELVARIN_INIT [RUNS]

Needs root (mount namespaces); exits 77 without it. The launcher runs in a
private mount namespace (scripts/in-namespace): /opt and /mnt of the host are
never touched.
"""
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

SECRET = "OUTSIDE SECRET"
HERE = os.path.dirname(os.path.abspath(__file__))
IN_NAMESPACE = os.path.join(HERE, "..", "..", "scripts", "in-namespace")


def build_tree(work, top):
    with open(os.path.join(work, "outside"), "w") as f:
        f.write(SECRET + "\n")
    os.makedirs(os.path.join(work, "outdir"))
    with open(os.path.join(work, "outdir", "o"), "w") as f:
        f.write(SECRET + "\n")
    entries = []
    for a in range(20):
        for b in range(10):
            d = f"{top}/d{a:02d}/e{b:02d}"
            os.makedirs(d)
            entries.append(d)
            for c in range(15):
                p = f"{d}/f{c:02d}"
                with open(p, "w") as f:
                    f.write(("data %s\n" % p) * random.randint(1, 50))
                entries.append(p)
            os.symlink("f00", f"{d}/l0")
            os.mkfifo(f"{d}/p0")
            entries += [f"{d}/l0", f"{d}/p0"]
    return entries


def remove(path, dir_fd=None):
    """Removes PATH whatever it holds. Unlike shutil.rmtree, never opens what
    another thread swapped in for a directory a moment ago: opening a named
    pipe for reading would wait for a writer forever."""
    try:
        os.unlink(path, dir_fd=dir_fd)
        return
    except IsADirectoryError:
        pass
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_NONBLOCK, dir_fd=dir_fd)
    try:
        for name in os.listdir(fd):
            try:
                remove(name, fd)
            except FileNotFoundError:
                pass
    finally:
        os.close(fd)
    os.rmdir(path, dir_fd=dir_fd)


def mutate(work, entries, stop, seed):
    r = random.Random(seed)
    outside = [os.path.join(work, "outside"), os.path.join(work, "outdir")]
    while not stop.is_set():
        p = r.choice(entries)
        tmp = f"{p}.swap{seed}"
        op = r.randrange(9)
        try:
            if op == 0:
                os.rename(p, p + ".away")
                os.rename(p + ".away", p)
            elif op in (1, 2, 3, 4):  # swap for another kind
                try:
                    remove(tmp)  # left by an earlier swap that failed
                except OSError:
                    pass
                if op == 1:
                    os.mkdir(tmp)
                    with open(tmp + "/in", "w") as f:
                        f.write("x")
                elif op == 2:
                    os.symlink(r.choice(outside), tmp)
                elif op == 3:
                    os.mkfifo(tmp)
                else:  # never opening a pipe for writing, which would wait for a reader
                    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o644)
                    try:
                        os.write(fd, b"new\n" * r.randint(1, 3000))
                    finally:
                        os.close(fd)
                if os.path.isdir(p) and not os.path.islink(p):
                    remove(p)
                os.rename(tmp, p)
            elif op == 5:
                remove(p)
            elif op in (6, 7):  # append or truncate, never blocking on a pipe
                fd = os.open(p, os.O_WRONLY | os.O_NONBLOCK | os.O_NOFOLLOW | (os.O_APPEND if op == 6 else 0))
                try:
                    if op == 6:
                        os.write(fd, b"more\n" * r.randint(1, 2000))
                    else:
                        os.ftruncate(fd, r.randint(0, 100))
                finally:
                    os.close(fd)
            else:
                os.chmod(p, r.choice([0, 0o644, 0o755, 0o4755, 0o600]), follow_symlinks=False)
        except (OSError, NotImplementedError):
            pass


def run_launcher(command, env, problems, timeout=120):
    """Runs the launcher in a session of its own. One that has not ended in
    TIMEOUT seconds is a hang: its threads' stacks go into PROBLEMS and the
    whole session is killed, so that nothing keeps the output pipes open."""
    child = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             start_new_session=True)
    try:
        out, err = child.communicate(timeout=timeout)
        return child.returncode, out, err
    except subprocess.TimeoutExpired:
        problems.append(f"still running after {timeout} s:\n" + stacks_in_session(child.pid))
        os.killpg(child.pid, signal.SIGKILL)
        out, err = child.communicate()
        return -signal.SIGKILL, out, err


def stacks_in_session(session):
    pids = subprocess.run(["pgrep", "-s", str(session)], capture_output=True, text=True).stdout.split()
    if not shutil.which("gdb"):
        return "processes " + " ".join(pids) + " (no gdb for their stacks)"
    dumps = []
    for pid in pids:
        dumps.append(subprocess.run(["gdb", "-batch", "-p", pid, "-ex", "thread apply all bt"],
                                    capture_output=True, text=True, timeout=60).stdout)
    return "\n".join(dumps)


def one_run(binary, run):
    work = tempfile.mkdtemp(prefix="kelvarin-mutating.", dir="/var/tmp")
    try:
        src, dest = os.path.join(work, "src"), os.path.join(work, "dest")
        entries = build_tree(work, os.path.join(src, "docs", "kelvarin"))
        os.makedirs(dest)
        stop = threading.Event()
        threads = [threading.Thread(target=mutate, args=(work, entries, stop, run * 10 + i)) for i in range(4)]
        for t in threads:
            t.start()
        env = dict(os.environ, ZNV_KELVARIN_TARGET="kelvarin-docs")
        problems = []
        try:
            returncode, out, err = run_launcher([IN_NAMESPACE, src, dest, "--", binary], env, problems)
        finally:
            stop.set()
            for t in threads:
                t.join()
        lines = out.splitlines()
        if returncode != 0 or len(lines) != 4 or lines[2] != "Copy operation completed.":
            problems.append(f"exit {returncode}: {out.strip()!r} {err.strip()[-300:]!r}")
        leaked = subprocess.run(["grep", "-rlF", SECRET, dest], capture_output=True, text=True).stdout.split()
        if leaked:
            problems.append("copied from outside the source: " + " ".join(leaked[:5]))
        return problems
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    if os.geteuid() != 0:
        print("skipped: needs root (mount namespaces)")
        return 77
    binary = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 8
    failed = 0
    for run in range(runs):
        problems = one_run(binary, run)
        for p in problems:
            print(f"FAIL run {run}: {p}", flush=True)
        failed += bool(problems)
    print(f"{runs - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
