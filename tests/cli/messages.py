#!/usr/bin/env python3
"""treecopy's messages for failed entries against GNU cp's for the same
failures: each row makes a small fixture, runs cp and then treecopy on it
the same way (as the same user, in the C locale) and wants the same exit
status and the same standard error, "cp: " read as "treecopy: " (as a set
of lines where the two may meet the failures in another order). Some rows
also check what --json says of the failure.

    messages.py TREECOPY

Needs root (owners, devices, mounts, dropping privileges); exits 77 without it.
"""
import json
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from treetools import USER, Results, as_user, install_binary, needs_root, workdir  # noqa

# Made as root in a fresh directory; "out" is the user's, "ro" is not.
FIXTURE = f"""
mkdir src out ro; chown {USER}:{USER} out
printf a > src/f; printf s > src/secret; chmod 600 src/secret
printf n > $'src/new\\nline'; printf b > $'src/bad\\377name'; chmod 600 src/new* src/bad*
ln -s f src/link; mkfifo src/pipe; mknod src/null c 1 3
mkdir lp loop cyc cyc/a; ln -s .. cyc/a/up; ln -s l2 lp/l1; ln -s l1 lp/l2; ln -s self lp/self; ln -s self loop/self
mkdir small; head -c 300000 /dev/urandom > big
python3 -c "import os; os.setxattr('src/f', 'user.k', b'v')"
"""
# Private mounts for the command alone; {cmd} runs once they are up.
SMALL = "unshare --mount --propagation private bash -c 'mount -t tmpfs -o size=64k tmpfs small && {cmd}'"
RAMFS = "unshare --mount --propagation private bash -c 'mount -t ramfs ramfs small && {cmd}'"

# name, command ({cp}: the program), who runs it ("root", "user", or
# "userns": the user as root of a namespace of its own, where root's files
# belong to nobody), and for some what --json must say of the one failure.
ROWS = [
    ("unreadable source file", "{cp} src/secret out/", "user",
     dict(operation="open", path="src/secret", errno=13)),
    ("destination directory not writable", "{cp} src/f ro/", "user",
     dict(operation="open", path="ro/f", errno=13)),
    ("missing source", "{cp} nowhere out/", "root", None),
    ("name with a newline", "{cp} $'src/new\\nline' out/", "user", None),
    ("name with a byte that is not UTF-8", "{cp} $'src/bad\\377name' out/", "user", None),
    ("unreadable entries in a tree", "{cp} -r src out/tree", "user", None),
    ("symbolic link into a directory not writable", "{cp} -P src/link ro/", "user",
     dict(operation="symlink", path="ro/link", errno=13)),
    ("pipe into a directory not writable", "{cp} -a src/pipe ro/", "user",
     dict(operation="mkfifo", path="ro/pipe", errno=13)),
    ("device node as a user", "{cp} -a src/null out/", "user", dict(operation="mknod", path="out/null", errno=1)),
    ("ownership refused", "{cp} --preserve=ownership src/f out/f", "userns",
     dict(operation="chown", path="out/f", errno=22)),
    ("-L: links that lead to each other", "{cp} -rL lp out/lp", "root", None),
    ("-L: a link to itself, named", "{cp} -L lp/self out/", "root", None),
    ("-L: a link to itself in a tree", "{cp} -rL loop out/loop", "root",
     dict(operation="lstat", path="loop/self", errno=40)),
    ("-L: a link back to a directory the copy is in", "{cp} -rL cyc out/cyc", "root",
     dict(operation="cycle", path="cyc/a/up", errno=40)),
    ("read error", "{cp} /proc/self/mem out/mem", "root", dict(operation="read", path="/proc/self/mem", errno=5)),
    ("no space, written", SMALL.format(cmd="{cp} big small/"), "root", None),
    ("no space, copied in the kernel",
     SMALL.format(cmd="head -c 40000 big > small/s && {cp} small/s small/t"), "root",
     dict(operation="copy_file_range", path="small/t", errno=28)),
    ("extended attributes where there are none", RAMFS.format(cmd="{cp} --preserve=xattr src/f small/f"), "root",
     dict(operation="setxattr", path="small/f", errno=95)),
]

ENV = dict(os.environ, LC_ALL="C")


def run_row(cmd, who, w, prog):
    """Makes the fixture in W afresh and runs CMD there with PROG."""
    shutil.rmtree(w, ignore_errors=True)
    os.mkdir(w)
    os.chmod(w, 0o755)
    subprocess.run(["bash", "-e", "-c", FIXTURE], cwd=w, check=True, timeout=60)
    argv = ["bash", "-c", cmd.format(cp=prog)]
    if who == "userns":
        argv = as_user(["unshare", "--user", "--map-root-user"] + argv)
    elif who == "user":
        argv = as_user(argv)
    r = subprocess.run(argv, cwd=w, capture_output=True, timeout=60, env=ENV, stdin=subprocess.DEVNULL)
    return r.returncode, r.stdout.decode(errors="surrogateescape"), r.stderr.decode(errors="surrogateescape")


def json_problems(stdout, stderr, want):
    """--json's one error: its fields as WANT says, its message the line printed."""
    try:
        errors = json.loads(stdout.splitlines()[-1])["errors"]
    except (ValueError, IndexError, KeyError, TypeError) as e:
        return [f"--json: no summary ({e}): {stdout[-300:]!r}"]
    if len(errors) != 1:
        return [f"--json: errors {errors!r}, expected one"]
    got = errors[0]
    problems = [f"--json: {k} {got.get(k)!r}, expected {v!r}" for k, v in want.items() if got.get(k) != v]
    line = stderr.splitlines()[0] if stderr else ""
    if "treecopy: " + got.get("message", "") != line:
        problems.append(f"--json: message {got.get('message')!r}, printed {line!r}")
    return problems


def main():
    needs_root()
    base = workdir("messages")
    res = Results()
    try:
        tc = install_binary(os.path.abspath(sys.argv[1]), base)
        w = os.path.join(base, "w")
        os.mkdir(w)
        userns = subprocess.run(as_user(["unshare", "--user", "--map-root-user", "true"]),
                                capture_output=True).returncode == 0
        for name, cmd, who, want in ROWS:
            if who == "userns" and not userns:
                print(f"skip {name}: no user namespaces here")
                continue
            ref_status, _, ref_err = run_row(cmd, who, w, "cp")
            status, out, err = run_row(cmd, who, w, f"{tc} --json" if want else tc)
            expected = re.sub(r"^cp: ", "treecopy: ", ref_err, flags=re.M)
            problems = []
            if ref_status == 0 or not ref_err:
                problems.append(f"cp did not fail: exit {ref_status}, stderr {ref_err!r}")
            if status != ref_status:
                problems.append(f"exit {status}, cp's {ref_status}")
            if sorted(err.splitlines()) != sorted(expected.splitlines()) or not err.endswith("\n"):
                problems.append(f"stderr {err!r}, expected {expected!r}")
            if want and not problems:
                problems = json_problems(out, err, want)
            res.check(f"{name}: {cmd.format(cp='PROG')}", problems)
    finally:
        shutil.rmtree(base, ignore_errors=True)
    return res.finish()


if __name__ == "__main__":
    sys.exit(main())
