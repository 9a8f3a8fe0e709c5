#!/usr/bin/env python3
"""treecopy's command line as users meet it: usage mistakes (status, message,
nothing written), --help and --version, option parsing, -v and --dry-run
lines (the same as cp -av prints), --json counts, --exclude and
--exclude-from, -n, --on-existing-dir, and progress through a pipe.

    behaviour.py TREECOPY

Needs root (the same fixtures as the other scripts); exits 77 without it.
"""
import json
import os
import re
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from treetools import MiB, Builder, Results, needs_root, outcome, record, compare, remove, run, run_c, workdir  # noqa

TRY = "Try 'treecopy --help' for more information."


def listing(top):
    """What a run may have written: every name with its kind, size and mtime."""
    out = {}
    for d, dirs, files in os.walk(top):
        for n in dirs + files:
            p = os.path.join(d, n)
            st = os.lstat(p)
            out[os.path.relpath(p, top)] = (st.st_mode, st.st_size, st.st_mtime_ns)
    return out


def usage_setup(w):
    os.makedirs(f"{w}/src/sub")
    for n in ("src/file", "f", "g", "h"):
        with open(f"{w}/{n}", "w") as f:
            f.write(n + "\n")
    os.mkdir(f"{w}/d")
    os.link(f"{w}/f", f"{w}/f-hardlink")


def usage_cases(binary, base, res):
    # arguments, first stderr line (a regular expression), the Try line,
    # names the run may create (anything else must stay as it was)
    cases = [
        ([], r"missing file operand", True, []),
        (["f"], r"missing destination file operand after 'f'", True, []),
        (["src", "out"], r"-r not specified; omitting directory 'src'", False, []),
        (["-a", "src", "src/sub"], r"cannot copy a directory, 'src', into itself, 'src/sub/src'", False, []),
        (["-a", "src", "src/new"], r"cannot copy a directory, 'src', into itself, 'src/new'", False, []),
        (["-a", "src", "src"], r"cannot copy a directory, 'src', into itself, 'src/src'", False, []),
        (["-aT", "f", "d"], r"cannot overwrite directory 'd' with non-directory", False, []),
        (["-a", "src", "f"], r"cannot overwrite non-directory 'f' with directory 'src'", False, []),
        (["-a", "f", "g", "h"], r"target 'h': Not a directory", False, []),
        (["-a", "f", "g", "nonexistent"], r"target 'nonexistent'.*", False, []),
        (["-a", "-t", "h", "f"], r"target (directory )?'h'.*(not a directory|Not a directory)", False, []),
        (["-a", "f", "f"], r"'f' and 'f' are the same file", False, []),
        (["-a", "f", "./f"], r"'f' and './f' are the same file", False, []),
        (["-a", "f", "f-hardlink"], r"'f' and 'f-hardlink' are the same file", False, []),
        (["-a", "nope", "out"], r"cannot stat 'nope': No such file or directory", False, []),
        (["-a", "nope", "f", "d"], r"cannot stat 'nope': No such file or directory", False, ["d/f"]),
        (["--bogus", "f", "x"], r"unrecognized option '--bogus'", True, []),
        (["-k", "f", "x"], r"invalid option -- 'k'", True, []),
        (["--pr", "f", "x"], r"option '--pr' is ambiguous.*", True, []),
        (["-aT", "f", "g", "h"], r"extra operand 'h'", True, []),
        (["-a", "-t", "d", "-T", "f"], r".*", None, []),
        (["-a", "-j", "0", "f", "x"], r".*", None, []),
        (["-a", "--on-existing-dir=sometimes", "f", "x"], r".*", None, []),
        (["-a", "--progress=sometimes", "f", "x"], r".*", None, []),
        (["-a", "--exclude-from=nonexistent", "f", "x"], r".*nonexistent.*", None, []),
    ]
    for i, (args, message, try_line, creates) in enumerate(cases):
        w = f"{base}/usage{i}"
        os.mkdir(w)
        usage_setup(w)
        before = listing(w)
        r = run([binary] + args, cwd=w, text=True, errors="surrogateescape")
        problems = []
        lines = r.stderr.splitlines()
        if r.returncode != 1:
            problems.append(f"exit {r.returncode}, expected 1")
        if not lines or not re.fullmatch("treecopy: " + message, lines[0]):
            problems.append(f"stderr {r.stderr!r}, expected a first line treecopy: {message}")
        if try_line is True and TRY not in lines[1:]:
            problems.append(f"no line {TRY!r}")
        if try_line is False and TRY in lines:
            problems.append(f"{TRY!r} after an error that is no usage mistake")
        if r.stdout:
            problems.append(f"stdout {r.stdout!r}")
        after = listing(w)
        for name in creates:
            if name not in after:
                problems.append(f"{name} not copied")
            after.pop(name, None)
            while os.path.dirname(name):  # whose mtime the copy moved
                name = os.path.dirname(name)
                after.pop(name, None)
                before.pop(name, None)
        if after != before:
            changed = sorted(set(after.items()) ^ set(before.items()))
            problems.append(f"written where nothing should be: {changed[:5]}")
        res.check(f"usage: treecopy {' '.join(args)}", problems)
        shutil.rmtree(w)


def info_cases(binary, res):
    for opt in ("--help", "--version", "--he", "--vers"):
        r = run([binary, opt], text=True)
        res.check(f"{opt}: standard output, status 0",
                  outcome(r) + ([] if r.stdout.strip() else ["nothing on standard output"]))


def cp_lines(argv, cwd):
    r = run_c(["cp"] + argv, cwd=cwd)
    assert r.returncode == 0, r.stderr
    return r.stdout.decode(errors="surrogateescape").splitlines()


def verbose_cases(binary, base, res):
    """-v and --dry-run print the lines cp -av prints (in any order), both
    in the C locale."""
    w = f"{base}/verbose"
    b = Builder(f"{w}/src")
    b.file("plain", b"p\n")
    b.file("with space", b"s\n")
    b.file("new\nline", b"n\n")
    b.file("-dash", b"d\n")
    b.file("it's", b"q\n")
    b.file(os.fsdecode(b"bad\xffname"), b"b\n")
    b.file("tab\there", b"t\n")
    b.dir("sub dir")
    b.file("sub dir/inner", b"i\n")
    b.hardlink("plain", "sub dir/hard")
    b.link("link", "plain")
    b.fifo("pipe")
    b.finish()
    expected = sorted(cp_lines(["-av", "src", "out"], w))
    expected_into = sorted(cp_lines(["-av", "src", "out"], w))  # out exists now: out/src
    remove(f"{w}/out")

    r = run_c([binary, "-a", "--dry-run", "src", "out"], cwd=w)
    problems = outcome(r)
    if sorted(r.stdout.decode(errors="surrogateescape").splitlines()) != expected:
        problems.append(f"lines {r.stdout!r}, expected those of cp -av: {expected!r}")
    if os.path.lexists(f"{w}/out"):
        problems.append("the destination exists after --dry-run")
    res.check("--dry-run: one line per entry, as cp -av; nothing written", problems)

    remove(f"{w}/out")
    os.mkdir(f"{w}/out")
    before = listing(w)
    r = run_c([binary, "--dry-run", "-a", "src", "out"], cwd=w)
    problems = outcome(r)
    if sorted(r.stdout.decode(errors="surrogateescape").splitlines()) != expected_into:
        problems.append(f"lines {r.stdout!r}, expected {expected_into!r}")
    if listing(w) != before:
        problems.append("something was written")
    res.check("--dry-run into an existing directory: nothing written", problems)
    remove(f"{w}/out")

    r = run_c([binary, "-av", "src", "out"], cwd=w)
    problems = outcome(r)
    if sorted(r.stdout.decode(errors="surrogateescape").splitlines()) != expected:
        problems.append(f"lines {r.stdout!r}, expected those of cp -av: {expected!r}")
    res.check("-v: one line per entry, as cp -av", problems)
    shutil.rmtree(w)


def json_cases(binary, base, res):
    w = f"{base}/json"
    b = Builder(f"{w}/src")
    b.file("a", b"0123456789")
    b.file("empty")
    b.file(os.fsdecode(b"bad\xff\xfe"), b"bad!\n")
    b.dir("sub")
    b.dir("sub/deep")
    b.file("h1", b"hard!\n")
    b.hardlink("h1", "sub/h2")
    b.sparse("sub/deep/sparse", 1 * MiB, [(512 * 1024, 4096)])
    b.link("l1", "a")
    b.link("l2", "nowhere")
    b.fifo("pipe")
    b.finish()
    size = 10 + 0 + 5 + 6 + MiB
    hole = MiB - 4096
    r = run([binary, "-a", "--json", "src", "out"], cwd=w)
    problems = outcome(r)
    try:
        j = json.loads(r.stdout)
    except ValueError as e:
        j = None
        problems.append(f"stdout is no JSON ({e}): {r.stdout[:300]!r}")
    if j is not None:
        # files: one per inode; a second name of one is a hard link
        want = {"files": 5, "directories": 3, "symlinks": 2, "pipes": 1, "hard_links": 1, "devices": 0}
        entries = j.get("entries", {})
        for k, v in want.items():
            if entries.get(k) != v:
                problems.append(f"entries.{k} = {entries.get(k)!r}, expected {v}")
        for k, v in (("ok", True), ("interrupted", False), ("errors", []), ("bytes", size),
                     ("holes_skipped", hole)):
            if j.get(k) != v:
                problems.append(f"{k} = {j.get(k)!r}, expected {v!r}")
        if not isinstance(j.get("seconds"), (int, float)) or j["seconds"] < 0:
            problems.append(f"seconds = {j.get('seconds')!r}")
    if not problems:
        problems = compare(record(f"{w}/src"), record(f"{w}/out"), times=False)
    res.check("--json: counts of a tree with a non-UTF-8 name, a hard link, a sparse file", problems)
    shutil.rmtree(w)


def exclude_cases(binary, base, res):
    w = f"{base}/exclude"
    b = Builder(f"{w}/src")
    for rel in ("a.log", "b.txt", "cache/x", "cache/y/z", "sub/keep", "sub/dir/x", "sub/dir/y.log", "sub/dir2/z"):
        os.makedirs(os.path.dirname(b.p(rel)), exist_ok=True)
        b.file(rel, rel.encode())
    b.finish()
    patterns = ["*.log", "cache", "sub/dir/*"]
    with open(f"{w}/patterns", "w") as f:
        f.write("# what is left out\n\n" + "\n".join(patterns) + "\n\n")
    kept = {"", "b.txt", "sub", "sub/keep", "sub/dir", "sub/dir2", "sub/dir2/z"}
    excl = [a for p in patterns for a in ("--exclude", p)]
    rows = [
        ("--exclude", excl + ["src", "out"]),
        ("--exclude=", [f"--exclude={p}" for p in patterns] + ["src", "out"]),
        ("--exclude-from", ["--exclude-from", "patterns", "src", "out"]),
        ("--exclude with SRC/.", excl + ["src/.", "out"]),
        ("--exclude with -T", excl + ["-T", "src", "out"]),
    ]
    for name, args in rows:
        r = run([binary, "-a"] + args, cwd=w)
        problems = outcome(r)
        if not problems:
            got = set(record(f"{w}/out"))
            if got != kept:
                problems.append(f"copied {sorted(got)}, expected {sorted(kept)}")
        res.check(f"{name}: matching names left out", problems)
        remove(f"{w}/out")
    r = run([binary, "-a", "-T", "src", "out", "--exclude=sub"], cwd=w)
    problems = outcome(r)
    if not problems and set(record(f"{w}/out")) != {"", "a.log", "b.txt", "cache", "cache/x", "cache/y",
                                                     "cache/y/z"}:
        problems.append(f"copied {sorted(record(f'{w}/out'))}")
    res.check("--exclude of a directory leaves its subtree out", problems)
    shutil.rmtree(w)


def existing_cases(binary, base, res):
    w = f"{base}/existing"
    b = Builder(f"{w}/src")
    b.file("same", b"from the source\n")
    b.file("new", b"new\n")
    b.dir("d")
    b.file("d/in", b"in\n")
    b.finish()

    def prepare():
        remove(f"{w}/out")
        os.makedirs(f"{w}/out/d")
        for rel, text in (("same", b"old\n"), ("extra", b"extra\n"), ("d/old", b"old\n")):
            with open(f"{w}/out/{rel}", "wb") as f:
                f.write(text)

    def contents():
        out = {}
        for rel, e in record(f"{w}/out").items():
            if e.kind == "file":
                with open(f"{w}/out/{rel}", "rb") as f:
                    out[rel] = f.read()
        return out

    full = {"same": b"from the source\n", "new": b"new\n", "d/in": b"in\n"}
    rows = [
        ("merge (default)", [], dict(full, extra=b"extra\n", **{"d/old": b"old\n"})),
        ("--on-existing-dir=merge", ["--on-existing-dir=merge"], dict(full, extra=b"extra\n", **{"d/old": b"old\n"})),
        ("--on-existing-dir=replace", ["--on-existing-dir=replace"], full),
        ("-n", ["-n"], dict(full, same=b"old\n", extra=b"extra\n", **{"d/old": b"old\n"})),
        # The top of SRC/. is the place copied into; an existing directory
        # below it is left as it was.
        ("--on-existing-dir=leave", ["--on-existing-dir=leave"],
         {"same": b"from the source\n", "new": b"new\n", "extra": b"extra\n", "d/old": b"old\n"}),
    ]
    for name, opts, expected in rows:
        prepare()
        r = run([binary, "-a"] + opts + ["src/.", "out"], cwd=w)
        problems = outcome(r)
        if not problems and contents() != expected:
            problems.append(f"destination holds {contents()!r}, expected {expected!r}")
        res.check(f"over an existing tree, {name}", problems)
    # SRC DIR: DIR/SRC exists, and is left as it was.
    prepare()
    os.makedirs(f"{w}/into/src")
    r = run([binary, "-a", "--on-existing-dir=leave", "src", "into"], cwd=w)
    problems = outcome(r)
    if not problems and os.listdir(f"{w}/into/src"):
        problems.append("a directory left as it was got entries")
    res.check("--on-existing-dir=leave SRC DIR: the existing DIR/SRC is left", problems)
    # -n on a file named on the command line, into a name and into a folder
    prepare()
    for dest in ("out/same", "out"):
        r = run([binary, "-n", "src/same", dest], cwd=w)
        problems = outcome(r)
        if not problems and contents().get("same") != b"old\n":
            problems.append("-n overwrote the file named on the command line")
        res.check(f"-n src/same {dest}: the existing file stays", problems)
    shutil.rmtree(w)


def progress_cases(binary, base, res):
    w = f"{base}/progress"
    b = Builder(f"{w}/src")
    for i in range(50):
        b.file(f"f{i}", b"x" * 1000)
    b.finish()
    rows = [
        ("through a pipe: nothing by default", [], False),
        ("--progress=never", ["--progress=never"], False),
        ("--progress=always through a pipe: plain lines", ["--progress=always"], True),
        ("--progress (auto) through a pipe", ["--progress"], False),
        ("-q --progress=auto", ["-q"], False),
    ]
    for name, opts, lines in rows:
        r = run([binary, "-a"] + opts + ["src", "out"], cwd=w, text=True)
        problems = outcome(r, stderr_empty=not lines)
        if lines and not problems:
            if not r.stderr.endswith("\n") or "\r" in r.stderr or "\033" in r.stderr:
                problems.append(f"stderr {r.stderr!r}: expected plain lines")
        res.check(f"progress {name}", problems)
        remove(f"{w}/out")
    shutil.rmtree(w)


def main():
    needs_root()
    binary = os.path.abspath(sys.argv[1])
    base = workdir("behaviour")
    res = Results()
    try:
        usage_cases(binary, base, res)
        info_cases(binary, res)
        verbose_cases(binary, base, res)
        json_cases(binary, base, res)
        exclude_cases(binary, base, res)
        existing_cases(binary, base, res)
        progress_cases(binary, base, res)
    finally:
        shutil.rmtree(base, ignore_errors=True)
    return res.finish()


if __name__ == "__main__":
    sys.exit(main())
