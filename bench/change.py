#!/usr/bin/python3
"""Change 1 % of a tree's files, deterministically, and undo it afterwards.

Usage: change.py apply ROOT STATE
       change.py undo STATE

apply: of ROOT's regular files in sorted order, every 100th (index 50,
150, ...) is changed: the even ones get 64 bytes appended, the odd ones only
new times (same size); every changed file gets the same fixed new times. Five
other files are removed (moved aside into STATE.aside, on the same file
system), five new files and one new directory holding two files are made.
STATE records what undo needs: original sizes and times of the changed
files, the times of every directory that gained or lost an entry.

undo: truncates the appended files, puts the removed ones back, removes the
new entries and restores every recorded time, so the tree reads as before
(only ctimes move). A tree the benchmarks share can therefore be changed.

Prints one line: how many files were changed, removed and added.
"""
import json
import os
import shutil
import sys

# 2025-01-01T00:00:00Z: after every generated time, so a changed file is
# newer than its copy.
NEW_TIME = 1735689600 * 10**9
APPENDED = b"kelvarin-bench: a changed line, 64 bytes long, appended here.\n\n\n"
assert len(APPENDED) == 64


def regular_files(root):
    out = []
    for top, dirs, files in os.walk(root):
        dirs.sort()
        rel = os.path.relpath(top, root)
        for name in sorted(files):
            path = os.path.join(top, name)
            if os.path.isfile(path) and not os.path.islink(path):
                out.append(name if rel == "." else os.path.join(rel, name))
    return out


def times(path):
    st = os.lstat(path)
    return [st.st_atime_ns, st.st_mtime_ns]


def apply(root, state_path):
    if os.path.exists(state_path):
        sys.exit("change.py: %s exists: undo it first" % state_path)
    files = regular_files(root)
    n = len(files)
    if n < 200:
        sys.exit("change.py: only %d files under %s" % (n, root))
    chosen = list(range(50, n, 100))
    removed = [i for i in (n * k // 6 + 3 for k in range(1, 6)) if i % 100 != 50]
    homes = sorted({os.path.dirname(files[i]) for i in (n * k // 6 + 7 for k in range(1, 6))})
    new_dir_home = os.path.dirname(files[n // 2 + 11])
    dirs = sorted({os.path.dirname(files[i]) for i in removed} | set(homes) | {new_dir_home})
    aside = state_path + ".aside"
    state = {
        "root": root,
        "aside": aside,
        "changed": [],
        "removed": [],
        "added": [],
        "dirs": [[d, times(os.path.join(root, d))] for d in dirs],
    }
    os.makedirs(aside)
    # Written first and after every step, so an interrupted apply can be undone.
    def save():
        with open(state_path + ".tmp", "w") as f:
            json.dump(state, f)
        os.replace(state_path + ".tmp", state_path)
    save()
    for j, i in enumerate(chosen):
        rel = files[i]
        path = os.path.join(root, rel)
        st = os.lstat(path)
        state["changed"].append([rel, st.st_size, st.st_atime_ns, st.st_mtime_ns])
        if j % 2 == 0:
            with open(path, "ab") as f:
                f.write(APPENDED)
        os.utime(path, ns=(NEW_TIME + j * 10**9 + 123, NEW_TIME + j * 10**9 + 123))
    save()
    for k, i in enumerate(removed):
        rel = files[i]
        os.rename(os.path.join(root, rel), os.path.join(aside, "%d" % k))
        state["removed"].append(rel)
        save()
    made = []
    for k, home in enumerate(homes):
        made.append(os.path.join(home, "added-%d.txt" % k))
    nd = os.path.join(new_dir_home, "added-dir")
    for k, rel in enumerate(made + [nd + "/one.txt", nd + "/two.txt"]):
        path = os.path.join(root, rel)
        if rel.startswith(nd + "/") and not os.path.isdir(os.path.join(root, nd)):
            os.mkdir(os.path.join(root, nd), 0o755)
            state["added"].append(nd)
        state["added"].append(rel)
        save()
        with open(path, "wb") as f:
            f.write(("added file %d\n" % k).encode() * (k + 1))
        os.chown(path, 1001, 1002)
        os.chmod(path, 0o644)
        os.utime(path, ns=(NEW_TIME + k, NEW_TIME + k))
    os.chown(os.path.join(root, nd), 1003, 1000)
    os.utime(os.path.join(root, nd), ns=(NEW_TIME, NEW_TIME))
    save()
    print("changed %d of %d files (%d appended to, %d touched), removed %d, added %d files and 1 directory"
          % (len(chosen), n, (len(chosen) + 1) // 2, len(chosen) // 2, len(removed), len(made) + 2))


def undo(state_path):
    if not os.path.exists(state_path):
        return
    with open(state_path) as f:
        state = json.load(f)
    root = state["root"]
    for rel in reversed(state["added"]):
        path = os.path.join(root, rel)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        elif os.path.lexists(path):
            os.unlink(path)
    for k, rel in enumerate(state["removed"]):
        held = os.path.join(state["aside"], "%d" % k)
        if os.path.lexists(held):
            os.rename(held, os.path.join(root, rel))
    for rel, size, atime, mtime in state["changed"]:
        path = os.path.join(root, rel)
        if os.lstat(path).st_size != size:
            os.truncate(path, size)
        os.utime(path, ns=(atime, mtime))
    # Directories last: the steps above move their times.
    for rel, (atime, mtime) in state["dirs"]:
        os.utime(os.path.join(root, rel), ns=(atime, mtime))
    shutil.rmtree(state["aside"], ignore_errors=True)
    os.unlink(state_path)


def main():
    a = sys.argv[1:]
    if len(a) == 3 and a[0] == "apply":
        apply(a[1], a[2])
    elif len(a) == 2 and a[0] == "undo":
        undo(a[1])
    else:
        sys.exit("usage: change.py apply ROOT STATE | change.py undo STATE")


if __name__ == "__main__":
    main()
