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
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from treetools import USER, differences, row, run_table, side_by_side  # noqa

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

# A row's command ({cp}: the program) runs once the fixture is made: as root,
# as the user (USER), or as the user being root of a namespace of its own,
# where root's files belong to nobody (USERNS); for some rows JSON is what
# --json must say of the one failure.
def failure(note, cmd, **kw):
    return row(FIXTURE, cmd, note=note, **kw)


ROWS = [
    failure("unreadable source file", "{cp} src/secret out/", user=USER,
            json=dict(operation="open", path="src/secret", errno=13)),
    failure("destination directory not writable", "{cp} src/f ro/", user=USER,
            json=dict(operation="open", path="ro/f", errno=13)),
    failure("missing source", "{cp} nowhere out/"),
    failure("name with a newline", "{cp} $'src/new\\nline' out/", user=USER),
    failure("name with a byte that is not UTF-8", "{cp} $'src/bad\\377name' out/", user=USER),
    failure("unreadable entries in a tree", "{cp} -r src out/tree", user=USER),
    failure("symbolic link into a directory not writable", "{cp} -P src/link ro/", user=USER,
            json=dict(operation="symlink", path="ro/link", errno=13)),
    failure("pipe into a directory not writable", "{cp} -a src/pipe ro/", user=USER,
            json=dict(operation="mkfifo", path="ro/pipe", errno=13)),
    failure("device node as a user", "{cp} -a src/null out/", user=USER,
            json=dict(operation="mknod", path="out/null", errno=1)),
    failure("ownership refused", "{cp} --preserve=ownership src/f out/f", user=USER, userns=True, needs="userns",
            json=dict(operation="chown", path="out/f", errno=22)),
    failure("-L: links that lead to each other", "{cp} -rL lp out/lp"),
    failure("-L: a link to itself, named", "{cp} -L lp/self out/"),
    failure("-L: a link to itself in a tree", "{cp} -rL loop out/loop",
            json=dict(operation="lstat", path="loop/self", errno=40)),
    failure("-L: a link back to a directory the copy is in", "{cp} -rL cyc out/cyc",
            json=dict(operation="cycle", path="cyc/a/up", errno=40)),
    failure("read error", "{cp} /proc/self/mem out/mem",
            json=dict(operation="read", path="/proc/self/mem", errno=5)),
    failure("no space, written", SMALL.format(cmd="{cp} big small/")),
    failure("no space, copied in the kernel", SMALL.format(cmd="head -c 40000 big > small/s && {cp} small/s small/t"),
            json=dict(operation="copy_file_range", path="small/t", errno=28)),
    failure("extended attributes where there are none", RAMFS.format(cmd="{cp} --preserve=xattr src/f small/f"),
            json=dict(operation="setxattr", path="small/f", errno=95)),
]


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


def check(r, w, tc):
    """cp must fail; treecopy (with --json where the row looks at it) the
    same way, its messages in any order."""
    ref, got = side_by_side(r, w, f"{tc} --json" if r.get("json") else tc, trees=False)
    problems = []
    if ref.status == 0 or not ref.err:
        problems.append(f"cp did not fail: exit {ref.status}, stderr {ref.err!r}")
    problems += differences(r, ref, got, in_order=False)
    if r.get("json") and not problems:
        problems = json_problems(got.out, got.err, r["json"])
    return problems


if __name__ == "__main__":
    sys.exit(run_table(ROWS, "messages", check))
