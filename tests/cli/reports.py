#!/usr/bin/env python3
"""What treecopy says it did against what it did: each row runs once under
strace, which records every entry the run makes, opens for writing, links,
renames (backups) and removes, with -v --json; its -v lines must name exactly
the entries written ("'s' -> 'd'"), removed ("removed 'd'"; an entry
replaced under its own name may be told as written alone) and backed up
("(backup: 'b')"), no more and no fewer, and --json's counts must agree.
Then the same command with --dry-run --json on the same fixture must plan
exactly those entries and removals.

    reports.py TREECOPY

Needs root and strace; exits 77 without them.
"""
import json
import os
import re
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from treetools import C_LOCALE, Results, install_binary, needs_root, run, run_c, workdir  # noqa

# s/: a, same, sub/b, link -> a, a2 (a second name of a), c, big
# d/: a (older bytes), same (equal to s/same, with a second name d/other when
#     asked), sub/b (same size, another time), gone/x (the source has none),
#     c (to be backed up), link (a file where a link goes)
FIXTURE = """
mkdir -p s/sub d/sub d/gone
printf aaaa > s/a; printf same > s/same; printf bbbb > s/sub/b; ln -s a s/link; ln s/a s/a2
printf cccc > s/c; head -c 70000 /dev/urandom > s/big
printf older > d/a; cp -p s/same d/same; printf BBBB > d/sub/b; printf x > d/gone/x; printf k > d/c
printf x > d/link
touch -d '2001-02-03 04:05:06' s/sub/b
"""

ROWS = [
    ("an archive copy over a tree", ["-a", "s/.", "d"], ""),
    ("unchanged files left", ["-a", "--skip-unchanged", "s/.", "d"], ""),
    ("unchanged files left, a destination file of two names rewritten",
     ["-a", "--skip-unchanged", "s/.", "d"], "ln d/same d/other"),
    ("unchanged by contents", ["-a", "--skip-unchanged", "--checksum", "s/.", "d"], "touch d/same"),
    ("a mirror", ["-a", "--delete", "--skip-unchanged", "s/.", "d"], ""),
    ("backups", ["-a", "--backup=numbered", "s/.", "d"], ""),
    ("without modes, unchanged left", ["-r", "--skip-unchanged", "s/.", "d"], ""),
    ("into a new directory", ["-a", "s", "new"], ""),
]

TRACED = "openat,mkdir,mkdirat,symlinkat,mknodat,linkat,unlinkat,rmdir,renameat,renameat2,rename"
CALL = re.compile(r'^(\w+)\((.*)\)\s+=\s+(-?\d+)')
FD_PATH = re.compile(r'^-?\w+<(.*)>$')
VERBOSE = re.compile(r"^'(.*)' -> '(.*?)'(?: \(backup: '(.*)'\))?$")
REMOVED = re.compile(r"^removed '(.*)'$")
TEMPORARY = re.compile(r"^\.(.+)\.[A-Za-z0-9]{6}$")


def traced_run(argv, **kw):
    """run() of a command under strace, in the C locale; a sanitizer's leak
    check cannot work under ptrace, so it is off there."""
    asan = os.environ.get("ASAN_OPTIONS", "")
    env = dict(C_LOCALE, ASAN_OPTIONS=(asan + ":" if asan else "") + "detect_leaks=0")
    return run(argv, env=env, **kw)


def args_of(text):
    """The arguments of a traced call: strings unquoted, descriptors as paths."""
    out, cur, quoted, i = [], "", False, 0
    while i < len(text):
        ch = text[i]
        if quoted:
            if ch == "\\":
                cur += text[i + 1]
                i += 1
            elif ch == '"':
                quoted = False
            else:
                cur += ch
        elif ch == '"':
            quoted = True
        elif ch == ",":
            out.append(cur.strip())
            cur = ""
        else:
            cur += ch
        i += 1
    out.append(cur.strip())
    return out


def at(dirfd, name, cwd):
    m = FD_PATH.match(dirfd)
    base = m.group(1) if m else cwd
    return os.path.normpath(os.path.join(base, name))


def traced(trace, w):
    """What the run did, by path: written (made, opened for writing, linked),
    removed, and backups as {moved: to}."""
    written, removed, backups = set(), set(), {}
    lines = []
    for name in os.listdir(os.path.dirname(trace)):
        if name.startswith(os.path.basename(trace) + "."):
            with open(os.path.join(os.path.dirname(trace), name), encoding="utf-8", errors="surrogateescape") as f:
                lines += f.readlines()
    for line in lines:
        m = CALL.match(line)
        if not m or int(m.group(3)) < 0:
            continue
        call, a = m.group(1), args_of(m.group(2))
        if call == "openat" and re.search(r"O_WRONLY|O_RDWR|O_CREAT", a[2]):
            written.add(at(a[0], a[1], w))
        elif call in ("mkdirat", "mknodat"):
            written.add(at(a[0], a[1], w))
        elif call == "mkdir":
            written.add(at("", a[0], w))
        elif call == "symlinkat":
            written.add(at(a[1], a[2], w))
        elif call == "linkat":
            written.add(at(a[2], a[3], w))
        elif call == "unlinkat":
            removed.add(at(a[0], a[1], w))
        elif call == "rmdir":
            removed.add(at("", a[0], w))
        elif call in ("renameat", "renameat2", "rename"):
            moved, to = (at(a[0], a[1], w), at(a[2], a[3], w)) if call != "rename" else (at("", a[0], w),
                                                                                         at("", a[1], w))
            # A new file written beside its destination and renamed over it.
            m = TEMPORARY.match(os.path.basename(moved))
            if m and m.group(1) == os.path.basename(to) and os.path.dirname(moved) == os.path.dirname(to):
                written.discard(moved)
                written.add(to)
            else:
                backups[moved] = to
    inside = lambda p: p.startswith(w + "/") and "/s/" not in p + "/"  # noqa: E731
    return ({p for p in written if inside(p)}, {p for p in removed if inside(p)},
            {k: v for k, v in backups.items() if inside(k)})


def said(out, w):
    """What the -v lines say: written {dest: backup}, removed."""
    written, removed = {}, set()
    for line in out.splitlines():
        if m := VERBOSE.match(line):
            written[os.path.normpath(os.path.join(w, m.group(2)))] = (
                os.path.normpath(os.path.join(w, m.group(3))) if m.group(3) else None)
        elif m := REMOVED.match(line):
            removed.add(os.path.normpath(os.path.join(w, m.group(1))))
    return written, removed


def prepare(w, extra):
    if os.path.exists(w):
        shutil.rmtree(w)
    os.makedirs(w)
    run(["sh", "-ec", FIXTURE + extra], cwd=w, check=True)


def check_row(binary, base, opts, extra):
    w = f"{base}/w"
    problems = []
    prepare(w, extra)
    trace = f"{base}/traces/call"
    shutil.rmtree(os.path.dirname(trace), ignore_errors=True)
    os.makedirs(os.path.dirname(trace))
    # One file a thread: no call is split by another thread's.
    r = traced_run(["strace", "-ff", "-y", "-qq", "-o", trace, "-e", "trace=" + TRACED, binary, "-v", "--json"] + opts,
              cwd=w, text=True)
    if r.returncode != 0:
        return [f"exit {r.returncode}: {r.stderr!r}"]
    summary = json.loads(r.stdout)
    written, removed, backups = traced(trace, w)
    # The -v lines go to standard error beside --json.
    said_written, said_removed = said(r.stderr, w)
    rel = lambda paths: sorted(os.path.relpath(p, w) for p in paths)  # noqa: E731
    # A backup's own name is written by the rename, not by the copy.
    written -= set(backups.values())
    if set(said_written) != written:
        problems.append(f"-v names {rel(set(said_written) - written)} not written, "
                        f"misses {rel(written - set(said_written))} written")
    # What went and was made again under its name may be told as written
    # over alone (a later name of a file linked in its place).
    if not removed - written <= said_removed <= removed:
        problems.append(f"removed lines {rel(said_removed)}, removed {rel(removed)}")
    said_backups = {d: b for d, b in said_written.items() if b}
    if said_backups != backups:
        problems.append(f"backup notes {said_backups}, backups made {backups}")
    if summary.get("backed_up_count") != len(backups):
        problems.append(f"--json backed_up_count {summary.get('backed_up_count')}, {len(backups)} made")
    if summary.get("removed_count") != len(said_removed):
        problems.append(f"--json removed_count {summary.get('removed_count')}, {len(said_removed)} removed lines")

    prepare(w, extra)
    dry = run_c([binary, "--dry-run", "--json"] + opts, cwd=w, text=True)
    plan = json.loads(dry.stdout)
    planned = {os.path.normpath(os.path.join(w, p["destination"])) for p in plan.get("planned", [])
               if p["action"] in ("create", "replace")}
    would_remove = {os.path.normpath(os.path.join(w, p)) for p in plan.get("removed", [])}
    if planned != set(said_written):
        problems.append(f"dry run plans {rel(planned - set(said_written))} not written, "
                        f"misses {rel(set(said_written) - planned)}")
    if would_remove != said_removed:
        problems.append(f"dry run would remove {rel(would_remove)}, the run removed {rel(said_removed)}")
    if plan.get("unchanged") != summary.get("unchanged"):
        problems.append(f"dry run leaves {plan.get('unchanged')} unchanged, the run {summary.get('unchanged')}")
    return problems


def calls(binary, opts, w, base):
    """System calls on files and descriptors a run makes, by name."""
    out = f"{base}/count"
    traced_run(["strace", "-f", "-qq", "-c", "-U", "name,calls", "-e", "trace=%file,%desc", "-o", out, binary] + opts,
          cwd=w, text=True)
    counts = {}
    for line in open(out, encoding="utf-8"):
        parts = line.split()
        if len(parts) == 2 and parts[1].isdigit() and parts[0] != "total":
            counts[parts[0]] = int(parts[1])
    return counts


def check_verbose_cost(binary, base):
    """An unchanged re-run costs the same calls with -v as without it."""
    w = f"{base}/w"
    prepare(w, "")
    for i in range(200):
        with open(f"{w}/s/sub/f{i}", "w") as f:
            f.write(str(i))
    opts = ["-a", "--skip-unchanged", "s/.", "d"]
    run_c([binary] + opts, cwd=w, check=True)
    quiet, verbose = calls(binary, opts, w, base), calls(binary, ["-v"] + opts, w, base)
    # Lines written aside; memory maps vary with the allocator (and under
    # the sanitizers), not with what is looked at. A sanitizer's runtime
    # also probes memory through pipes of its own, closed again.
    ignored = {"write", "mmap", "munmap", "mprotect", "madvise", "pipe2"}
    for counts in (quiet, verbose):
        counts["close"] = counts.get("close", 0) - 2 * counts.get("pipe2", 0)
    more = {k: (quiet.get(k, 0), v) for k, v in verbose.items() if v > quiet.get(k, 0) and k not in ignored}
    return [f"-v makes more calls: {more}"] if more else []


# Calls that change an entry: an unchanged mirror makes none of them.
CHANGING = {"mkdir", "mkdirat", "chmod", "fchmod", "fchmodat", "chown", "fchown", "fchownat", "lchown",
            "utimensat", "unlink", "unlinkat", "rmdir", "rename", "renameat", "renameat2", "setxattr",
            "fsetxattr", "lsetxattr", "removexattr", "fremovexattr", "lremovexattr", "truncate", "ftruncate"}


def check_unchanged_mirror_writes_nothing(binary, base):
    """A mirror re-run over a complete copy of files and directories (with
    a mode, an owner, old times and an attribute apart) changes nothing, and
    so calls nothing that would."""
    w = f"{base}/w"
    if os.path.exists(w):
        shutil.rmtree(w)
    os.makedirs(f"{w}/s/a/b")
    for i in range(20):
        with open(f"{w}/s/a/b/f{i}", "w") as f:
            f.write(str(i))
    run(["sh", "-ec", "chmod 2750 s/a; chown 1234:5678 s/a/b; touch -d '2001-02-03 04:05:06' s/a s/a/b s;"
         "setfattr -n user.k -v v s/a 2>/dev/null || true"], cwd=w, check=True)
    opts = ["-a", "--delete", "--skip-unchanged", "s/.", "d"]
    run_c([binary] + opts, cwd=w, check=True)
    out = f"{base}/changing"
    traced_run(["strace", "-f", "-qq", "-y", "-e", "trace=" + ",".join(sorted(CHANGING)), "-o", out, binary] + opts,
               cwd=w, text=True)
    made = []
    for line in open(out, encoding="utf-8", errors="replace"):
        m = re.match(r"^(?:\d+\s+)?(\w+)\((.*)", line)
        if not m or m.group(1) not in CHANGING:
            continue
        # What a sanitizer's runtime does with its own files elsewhere is
        # not the copy's.
        first = re.match(r'^"([^"]*)"', m.group(2))
        if first and first.group(1).startswith("/") and not first.group(1).startswith(w):
            continue
        made.append(line.strip())
    return [f"an unchanged mirror calls: {made[:5]}"] if made else []


def main():
    needs_root()
    if shutil.which("strace") is None:
        print("strace is not installed")
        return 77
    work = workdir("reports")
    binary = install_binary(sys.argv[1], work)
    res = Results()
    try:
        for name, opts, extra in ROWS:
            res.check(f"{name}: {' '.join(opts)}", check_row(binary, work, opts, extra))
        res.check("an unchanged re-run: no more calls with -v", check_verbose_cost(binary, work))
        res.check("an unchanged mirror re-run: no call that changes an entry",
                  check_unchanged_mirror_writes_nothing(binary, work))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return res.finish()


if __name__ == "__main__":
    sys.exit(main())
