#!/usr/bin/env python3
"""treecopy run by an ordinary user (uid 1000, through setpriv): owners that
cannot be kept are left silently under -a and an explicit
--preserve=ownership (as cp leaves them), CAP_CHOWN alone keeps them; an existing top
destination the user cannot chmod is a warning; an unreadable file is one
error among copied entries (in --json too, with a name that is not UTF-8);
every failure is reported, and --fail-fast stops early.

    unprivileged.py TREECOPY

Needs root (to make root-owned trees and drop privileges); exits 77 without it.
"""
import json
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from treetools import (USER, Builder, Results, add_acls, as_user, build_rich, cap_bytes, compare,  # noqa
                       install_binary, needs_root, outcome, record, remove, run, workdir)

SETID = 0o7000


def user_dir(path, owner=USER, mode=0o755):
    os.makedirs(path)
    os.chown(path, owner, owner)
    os.chmod(path, mode)
    return path


def error_lines(stderr):
    return [line for line in stderr.splitlines() if line.startswith("treecopy: ")
            and not line.startswith("treecopy: warning: ")]


def owners_cases(tc, w, res):
    b = build_rich(Builder(f"{w}/tree"), setid=True, private=False, caps=False)
    add_acls(b)
    b.finish()
    cap = Builder(f"{w}/capfile")
    cap.file("cap", b"#!/bin/sh\n", mode=0o755, xattrs=[("security.capability", cap_bytes())])
    cap.finish()
    users = user_dir(f"{w}/u")

    def both(args, cap_chown=False, builder=b):
        """Runs cp and treecopy with ARGS (OUT replaced) as the user."""
        out = {}
        for prog, name in (("cp", "ref"), (tc, "got")):
            dest = f"{users}/{name}"
            builder.restore_times()
            out[name] = run(as_user([prog] + [dest if a == "OUT" else a for a in args], cap_chown), text=True)
            builder.restore_times()
        return out["ref"], out["got"]

    def cleanup():
        remove(f"{users}/ref")
        remove(f"{users}/got")

    # -a without CAP_CHOWN: cp -a's result, as far as the 0777 bits go
    ref, got = both(["-a", b.root, "OUT"])
    problems = outcome(ref) and [f"reference cp -a: {outcome(ref)}"] or outcome(got)
    if not problems:
        r_ref, r_got = record(f"{users}/ref"), record(f"{users}/got")
        problems = compare(r_ref, r_got, mode_mask=0o777)
    res.check("as a user, -a of a root-owned tree: as cp -a, silently", problems)
    if not problems:
        # which set-id and sticky bits cp -a keeps where it could not keep the owner
        problems = [line + " (cp -a's set-id/sticky bits where the owner could not be kept)"
                    for line in compare(r_ref, r_got, times=False, mode_mask=SETID)]
        res.check("as a user, -a: set-id and sticky bits as cp -a leaves them", problems)
    cleanup()

    ref, got = both(["-a", cap.p("cap"), "OUT"], builder=cap)
    problems = outcome(ref) and [f"reference cp -a: {outcome(ref)}"] or outcome(got)
    if not problems:
        problems = compare(record(f"{users}/ref"), record(f"{users}/got"))
    res.check("as a user, -a of a file with a capability: as cp -a, silently", problems)
    cleanup()

    # an explicit --preserve=ownership: cp leaves what it may not give away
    # silently too
    for opts in (["-r", "--preserve=ownership"], ["-a", "--preserve=all"], ["-R", "--preserve=mode,ownership"]):
        ref, got = both(opts + [b.root, "OUT"])
        problems = []
        if (ref.returncode, error_lines(ref.stderr)) != (got.returncode, error_lines(got.stderr)):
            problems.append(f"cp: exit {ref.returncode}, {ref.stderr[:300]!r}; "
                            f"treecopy: exit {got.returncode}, {got.stderr[:300]!r}")
        if not problems:
            problems = compare(record(f"{users}/ref"), record(f"{users}/got"), times=False, mode_mask=0o777)
        res.check(f"as a user, {' '.join(opts)}: a refused chown as cp leaves it", problems)
        cleanup()

    # with CAP_CHOWN the owners are kept too (no set-id files: a chown clears them)
    b3 = build_rich(Builder(f"{w}/tree3"), setid=False, private=False, caps=False)
    add_acls(b3)
    b3.finish()
    src = record(b3.root)
    b3.restore_times()
    ref, got = both(["-a", b3.root, "OUT"], cap_chown=True, builder=b3)
    problems = outcome(got)
    if not problems:
        copy = record(f"{users}/got")
        problems = [f"{rel!r}: owner {(e.uid, e.gid)}, expected {(src[rel].uid, src[rel].gid)}"
                    for rel, e in copy.items() if rel in src and (e.uid, e.gid) != (src[rel].uid, src[rel].gid)]
        res.check("as a user with CAP_CHOWN, -a: owners kept, silently", problems)
        problems = compare(src, copy)
        links = [line for line in problems if line.startswith("hard links: ")]
        problems = [line for line in problems if line not in links]
        if problems:
            r_ref = record(f"{users}/ref") if os.path.lexists(f"{users}/ref") else {}
            problems.append(f"(cp -a with CAP_CHOWN only: exit {ref.returncode}, {len(compare(src, r_ref))} "
                            f"differences from the source)")
        res.check("as a user with CAP_CHOWN, -a: modes, times, attributes kept too", problems)
        # Protected hard links refuse a link to a file the user no longer
        # owns: later names of a root-owned file become copies of their own
        # (same bytes and times, checked above), not links.
    else:
        res.check("as a user with CAP_CHOWN, -a: owners kept, silently", problems)
    cleanup()


def top_dir_cases(tc, w, res):
    """SRC/. into an existing root-owned 0777 directory: the user can write
    into it but not set its mode or times."""
    b = Builder(f"{w}/topsrc")
    b.file("a", b"a\n")
    b.dir("d")
    b.file("d/b", b"b\n")
    b.finish()
    for opts, warning in (([], True), (["-q"], False)):
        dest = f"{w}/volume-root"
        remove(dest)
        user_dir(dest, owner=0, mode=0o777)
        r = run(as_user([tc, "-a"] + opts + [b.root + "/.", dest]), text=True)
        problems = outcome(r, stderr_empty=not warning)
        if not problems and warning:
            lines = r.stderr.splitlines()
            if not any(line.startswith("treecopy: warning: ") for line in lines) or error_lines(r.stderr):
                problems.append(f"stderr {r.stderr!r}, expected 'treecopy: warning: ' lines only")
        if not problems and sorted(record(dest)) != ["", "a", "d", "d/b"]:
            problems.append(f"copied {sorted(record(dest))}")
        res.check(f"as a user, -a {' '.join(opts)} SRC/. into a root-owned 0777 directory: "
                  f"{'a warning' if warning else 'quiet'}, status 0", problems)
        remove(dest)


def failing_entry_cases(tc, w, res):
    b = Builder(f"{w}/failsrc")
    b.file("readable", b"r\n")
    b.dir("sub")
    b.file("sub/also", b"also\n")
    secret = b.file(os.fsdecode(b"sub/secret\xff\xfe"), b"secret\n", mode=0o600)
    b.link("link", "readable")
    b.fifo("pipe")
    b.finish()
    users = user_dir(f"{w}/u2")
    out = f"{users}/out"
    r = run(as_user([tc, "-a", "--json", b.root, out]))
    stderr = r.stderr.decode(errors="replace")
    problems = []
    if r.returncode != 1:
        problems.append(f"exit {r.returncode}, expected 1")
    if not any("ermission denied" in line for line in error_lines(stderr)):
        problems.append(f"no 'treecopy: ...permission denied' line: {stderr!r}")
    try:
        j = json.loads(r.stdout)
    except ValueError as e:
        j = None
        problems.append(f"stdout is no JSON ({e}): {r.stdout[:300]!r}")
    if j is not None:
        if j.get("ok") is not False:
            problems.append(f"ok = {j.get('ok')!r}")
        errors = j.get("errors") or []
        if len(errors) != 1:
            problems.append(f"errors = {errors!r}, expected one")
        else:
            e = errors[0]
            want = {"errno": 13, "operation": "open"}
            for k, v in want.items():
                if e.get(k) != v:
                    problems.append(f"errors[0].{k} = {e.get(k)!r}, expected {v!r}")
            for key in ("path", "source"):  # the unreadable source is the path its message names
                if os.fsencode(e.get(key, "")) != os.fsencode(secret):
                    problems.append(f"errors[0].{key} = {e.get(key)!r}, expected {secret!r}")
            if os.fsencode(e.get("destination", "")) != os.fsencode(f"{out}/sub/") + b"secret\xff\xfe":
                problems.append(f"errors[0].destination = {e.get('destination')!r}")
            if "permission denied" not in e.get("message", "").lower():
                problems.append(f"errors[0].message = {e.get('message')!r}")
        ent = j.get("entries", {})
        for k, v in (("files", 2), ("directories", 2), ("symlinks", 1), ("pipes", 1)):
            if ent.get(k) != v:
                problems.append(f"entries.{k} = {ent.get(k)!r}, expected {v} (what was copied)")
    copied = set(record(out)) if os.path.isdir(out) else set()
    if copied - {os.fsdecode(b"sub/secret\xff\xfe")} != {"", "readable", "sub", "sub/also", "link", "pipe"}:
        problems.append(f"copied {sorted(copied)}")
    res.check("as a user, --json with an unreadable file named in bytes that are not UTF-8", problems)
    remove(users)


def fail_fast_cases(tc, w, res):
    dirs, files = 40, 100
    b = Builder(f"{w}/many")
    for d in range(dirs):
        b.dir(f"d{d:02d}")
        for f in range(files):
            b.file(f"d{d:02d}/f{f:03d}")  # empty: cheap to delete
        b.file(f"d{d:02d}/unreadable", b"u\n", mode=0o600)
    b.finish()
    users = user_dir(f"{w}/u3")
    for opts in ([], ["--fail-fast"]):
        out = f"{users}/out"
        r = run(as_user([tc, "-a"] + opts + [b.root, out]), text=True)
        errors = error_lines(r.stderr)
        copied = sum(len(fs) for _, _, fs in os.walk(out))
        problems = [] if r.returncode == 1 else [f"exit {r.returncode}, expected 1"]
        if not opts:
            if len(errors) != dirs:
                problems.append(f"{len(errors)} error lines, expected {dirs}: {errors[:3]}")
            if copied != dirs * files:
                problems.append(f"{copied} files copied, expected {dirs * files}")
            res.check("as a user, unreadable files: every failure reported, the rest copied", problems)
        else:
            if not 1 <= len(errors) < dirs // 2 or not all("ermission denied" in e for e in errors):
                problems.append(f"{len(errors)} error lines, expected at least one and few: {errors[:3]}")
            if copied >= dirs * files // 2:
                problems.append(f"{copied} of {dirs * files} files copied: it went on")
            res.check("as a user, --fail-fast: stops after the first failure", problems)
        remove(out)


def main():
    needs_root()
    work = workdir("unprivileged")
    res = Results()
    try:
        tc = install_binary(os.path.abspath(sys.argv[1]), work)
        owners_cases(tc, work, res)
        top_dir_cases(tc, work, res)
        failing_entry_cases(tc, work, res)
        fail_fast_cases(tc, work, res)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return res.finish()


if __name__ == "__main__":
    sys.exit(main())
