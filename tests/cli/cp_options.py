#!/usr/bin/env python3
"""cp's options beyond copying and keeping attributes, one command line a
row, run by GNU cp and by treecopy over the same small fixture: -u and
--update=WHEN, -l, -s, backups (-b, --backup, -S, VERSION_CONTROL,
SIMPLE_BACKUP_SUFFIX), --remove-destination, -i, -n, --parents, -x,
--copy-contents, --strip-trailing-slashes, --attributes-only, -Z/--context,
--sparse and --reflink. Both must end with the same status, the same
standard error (program name aside) and the same tree. --delete rows run
rsync -a --delete as the reference instead. Rows for what only treecopy
does (--keep-directory-symlink, --skip-unchanged, --checksum, dry runs of
these) state the outcome.

    cp_options.py TREECOPY

Needs root (devices, mounts); exits 77 without it.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from treetools import USER, expect, row, run_table, want  # noqa

# the usual source f and destination g
NEW_OLD = "printf new > f; printf old > g"
# -u: f and d/f, with the modification times AFTER gives them
UPD = "mkdir d; printf new > f; printf old > d/f"
SRC_NEWER = "touch -m -d @1500000000 f; touch -m -d @1400000000 d/f"
SRC_OLDER = "touch -m -d @1400000000 f; touch -m -d @1500000000 d/f"
SAME_TIME = "touch -m -d @1500000000 f d/f"
HALF_SECOND_NEWER = "touch -m -d @1500000000.5 f; touch -m -d @1500000000 d/f"
# a tree over an older copy of itself: s/a newer than d/a, s/b older than
# d/b, s/sub/c not in d
UPD_TREE = ("mkdir -p s/sub d; printf a1 > s/a; printf b1 > s/b; printf c1 > s/sub/c; printf a0 > d/a; "
            "printf b0 > d/b")
UPD_TREE_TIMES = ("touch -m -d @1500000000 s/a d/b; touch -m -d @1400000000 d/a s/b; "
                  "touch -m -d @1450000000 s/sub/c")
# a tree with a link in it (-l follows it unless -P)
TREE = "mkdir -p s/sub; printf a > s/a; printf b > s/sub/b; ln -s a s/l; chmod 750 s/sub"
# an older copy of TREE, for backups in a tree
OVER_COPY = TREE + "; cp -a s d; printf a0 > d/a; printf b0 > d/sub/b; ln -sf sub d/l"
NUMBERED = NEW_OLD + "; printf one > g.~1~; printf three > g.~3~"
HARD_LINKED = NEW_OLD + "; ln g h"
LINK_ELSEWHERE = "printf new > f; printf other > o; ln -s o g"
TREE_CONFLICT = "mkdir -p s/sub d/sub; printf a > s/a; printf b > s/sub/b; printf old > d/sub/b"
PARENTS = "mkdir -p a/b d; printf c > a/b/c; chmod 700 a; chmod 750 a/b; chmod 640 a/b/c"
# a tmpfs over s/m in a namespace of the command's own, with a file and a
# directory in it; s/z after it
ONE_FS = ("unshare --mount --propagation private bash -c 'mount -t tmpfs -o mode=0710 t s/m && "
          "mkdir s/m/in && printf x > s/m/in/f && {cp} %s'")
MOUNT_POINT = "mkdir -p s/m s/sub; printf a > s/a; printf b > s/sub/b; printf z > s/z"
DEVICE = "mkdir s; mknod s/null c 1 3; chmod 640 s/null; ln -s /dev/null s/ln; printf f > s/f"
DIR_LINK = "mkdir -p s/sub real d; printf x > s/sub/f; ln -s ../real d/sub"
LINKED_DIR = "mkdir dir t; printf x > dir/f; ln -s dir l; printf f > f"
ATTRS = f"printf data > f; chmod 640 f; chown {USER}:{USER} f"
# a 3 MiB file with 4 bytes of data at 2 MiB, and one of 2 MiB of zeros
# written out, then a few bytes
SPARSE = ("truncate -s 3M sp; printf data | dd of=sp bs=1 seek=2M conv=notrunc status=none; "
          "head -c 2M /dev/zero > z; printf end >> z")
# treecopy's own: d a copy of s in which b changed (size and time), c
# changed in place (same size and time) and u is as in s
UNCHANGED = ("mkdir -p s/sub; printf same > s/u; printf b1 > s/b; printf c1 > s/sub/c; cp -a s d; "
             "printf b-changed > d/b; printf c0 > d/sub/c")
UNCHANGED_TIMES = "touch -r s/u d/u; touch -r s/sub/c d/sub/c"
# rsync's side: extra files and directories in d, a file where s has a
# directory and the other way round, names the excludes leave out
EXTRA = (TREE + "; mkdir -p d/sub/deeper d/gone/inner d/x; printf e > d/extra; printf e > d/sub/extra; "
         "printf e > d/gone/inner/f; printf e > d/sub/deeper/f; printf y > d/x/y; mkdir s/file-here; "
         "printf x > s/x; printf f > d/file-here; printf k > d/keep.log; printf k > d/sub/keep.log; "
         "printf l > s/new.log; mkdir -p d/cache s/cache; printf c > d/cache/c")


ROWS = [
    # -u: only a source newer than the destination, to the nanosecond
    row(UPD, "{cp} -u f d/f", after=SRC_NEWER, note="source newer"),
    row(UPD, "{cp} -u f d/f", after=SRC_OLDER, note="source older"),
    row(UPD, "{cp} -u f d/f", after=SAME_TIME, note="same time"),
    row(UPD, "{cp} -u f d/f", after=HALF_SECOND_NEWER, note="source newer by half a second"),
    row(UPD, "{cp} --update f d", after=SRC_OLDER, note="source older"),
    row(UPD, "{cp} -u f e", after=SRC_OLDER, note="no destination"),
    row(UPD, "{cp} -un f d/f", after=SRC_NEWER, note="source newer; -n wins"),
    row(UPD_TREE, "{cp} -Ru s/. d", after=UPD_TREE_TIMES),
    row(UPD_TREE, "{cp} -au s/. d", after=UPD_TREE_TIMES, times=["d/a", "d/b", "d/sub/c"]),
    # --update=WHEN: cp 9.1 takes no argument; compared with what these
    # words stand for there (all: no -u, none: -n, older: -u)
    row(UPD, "{cp} --update=all f d/f", ref="{cp} f d/f", after=SRC_OLDER),
    row(UPD, "{cp} --update=none f d/f", ref="{cp} -n f d/f", after=SRC_NEWER),
    row(UPD, "{cp} --update=none f e", ref="{cp} -n f e", after=SRC_NEWER, note="no destination"),
    row(UPD, "{cp} --update=older f d/f", ref="{cp} -u f d/f", after=SRC_OLDER),
    row(UPD, "{cp} --update=older f d/f", ref="{cp} -u f d/f", after=SRC_NEWER),
    row(UPD, "{cp} -u --update=all f d/f", ref="{cp} f d/f", after=SRC_OLDER, note="the last wins"),
    row(UPD_TREE, "{cp} -R --update=none s/. d", ref="{cp} -Rn s/. d", after=UPD_TREE_TIMES),
    row(UPD_TREE, "{cp} -a --update=older s/. d", ref="{cp} -au s/. d", after=UPD_TREE_TIMES,
        times=["d/a", "d/b", "d/sub/c"]),
    row(UPD, "{cp} --update=bogus f d/f",
        expect=expect(1, [r"treecopy: invalid argument 'bogus' for '--update'", "Valid arguments are:",
                          r"  - 'all'", r"  - 'none'", r"  - 'none-fail'", r"  - 'older'",
                          r"Try 'treecopy --help' for more information\."],
                      {"d/f": want("file", data=b"old")})),

    # -l: hard links instead of copies
    row(NEW_OLD, "{cp} -l f h"),
    row(NEW_OLD, "{cp} -l f g", note="g exists"),
    row(NEW_OLD, "{cp} -lf f g", note="g exists"),
    row(NEW_OLD + "; mkdir d; ln f d/f", "{cp} -l f d", note="d/f is f already"),
    row(TREE, "{cp} -Rl s o"),
    row(TREE, "{cp} -al s o", times=["o", "o/sub"]),
    row(TREE, "{cp} -Rl s/. s", note="onto itself"),
    # -s: symbolic links; a relative source only into the current directory
    row(NEW_OLD + "; mkdir d", '{cp} -s "$PWD/f" d'),
    row(NEW_OLD + "; mkdir d", "{cp} -s f d"),
    row(NEW_OLD, "{cp} -s f h"),
    row(NEW_OLD, "{cp} -s f g", note="g exists"),
    row(NEW_OLD, "{cp} -sf f g", note="g exists"),
    row(TREE, '{cp} -Rs "$PWD/s" o'),
    row(NEW_OLD, "{cp} -ls f h"),

    # backups
    row(NEW_OLD, "{cp} -b f g"),
    row(NEW_OLD, "{cp} -b f h", note="nothing to back up"),
    row(NUMBERED, "{cp} --backup=numbered f g"),
    row(NEW_OLD, "{cp} --backup=t f g"),
    row(NUMBERED, "{cp} --backup=existing f g"),
    row(NEW_OLD, "{cp} --backup=nil f g"),
    row(NUMBERED, "{cp} --backup=simple f g"),
    row(NUMBERED, "{cp} --backup=never f g"),
    row(NEW_OLD, "{cp} --backup=none f g"),
    row(NEW_OLD, "{cp} --backup=off f g"),
    row(NEW_OLD, "{cp} --backup=nu f g", note="an abbreviation"),
    row(NEW_OLD, "{cp} --backup=bogus f g"),
    row(NEW_OLD, "{cp} -S .bak f g"),
    row(NEW_OLD, "{cp} --backup=numbered --suffix=.bak f g"),
    row(NUMBERED, "VERSION_CONTROL=numbered {cp} -b f g"),
    row(NUMBERED, "VERSION_CONTROL=simple {cp} --backup=numbered f g"),
    row(NEW_OLD, "VERSION_CONTROL=bogus {cp} -b f g"),
    row(NEW_OLD, "SIMPLE_BACKUP_SUFFIX=.sav {cp} -b f g"),
    row(NEW_OLD, "SIMPLE_BACKUP_SUFFIX=.sav {cp} -b -S .bak f g"),
    row(LINK_ELSEWHERE, "{cp} -b f g", note="g a link"),
    row(NEW_OLD, "{cp} -bn f g"),
    row(OVER_COPY, "{cp} -a -b s/. d", times=["d/a", "d/a~", "d/sub/b", "d/sub/b~"]),
    row(OVER_COPY, "{cp} -R --backup=numbered s/. d"),
    row(NEW_OLD, "{cp} --backup --force f f"),
    row(NUMBERED, "{cp} --backup=numbered --force g g"),
    row(NEW_OLD, "{cp} --backup f f", note="without --force"),

    # --remove-destination: the old file goes, not through its other names
    row(HARD_LINKED, "{cp} --remove-destination f g", note="g has another name"),
    row(LINK_ELSEWHERE, "{cp} --remove-destination f g"),
    row(TREE_CONFLICT, "{cp} -R --remove-destination s/. d"),
    # -i: a prompt on standard error, the answer from standard input; the
    # later of -i and -n wins, -f cancels neither
    row(NEW_OLD, "{cp} -i f g", stdin=b"y\n"),
    row(NEW_OLD, "{cp} -i f g", stdin=b"no\n"),
    row(NEW_OLD, "{cp} -i f g", note="no answer"),
    row(NEW_OLD, "{cp} -i f h", note="no destination"),
    row(NEW_OLD, "{cp} -i -n f g", stdin=b"y\n"),
    row(NEW_OLD, "{cp} -n -i f g", stdin=b"y\n"),
    row(NEW_OLD, "{cp} -i -f f g", stdin=b"n\n"),
    row(NEW_OLD, "{cp} -f -i f g", stdin=b"y\n"),
    row(NEW_OLD + f"; chmod 444 g; chown {USER}:{USER} . f g", "{cp} -i f g", stdin=b"y\n", user=USER,
        note="g read-only"),
    row(NEW_OLD + f"; chmod 444 g; chown {USER}:{USER} . f g", "{cp} -if f g", stdin=b"y\n", user=USER,
        note="g read-only"),
    row(TREE_CONFLICT, "{cp} -Ri s/. d", stdin=b"y\n"),
    row(TREE_CONFLICT, "{cp} -Ri s/. d", stdin=b"n\n"),
    # -n
    row(NEW_OLD, "{cp} -n f g"),
    row(TREE_CONFLICT, "{cp} -Rn s/. d"),

    # --parents: the source's name under the directory
    row(PARENTS, "{cp} --parents a/b/c d"),
    row(PARENTS, "{cp} --parents -p a/b/c d", times=["d/a", "d/a/b", "d/a/b/c"]),
    row(PARENTS, "{cp} -R --parents a/b d"),
    row(PARENTS, "{cp} --parents a/b/c d/c"),
    row(PARENTS, "{cp} --parents a/b d", note="a directory without -R"),
    # -x: a mount point is copied, not what is mounted there
    row(MOUNT_POINT, ONE_FS % "-Rx s o", needs="mount"),
    row(MOUNT_POINT, ONE_FS % "-a --one-file-system s o", needs="mount", times=["o/sub", "o/a", "o/z"]),
    row(MOUNT_POINT, ONE_FS % "-R s o", needs="mount", note="without -x"),
    # --copy-contents: devices and pipes in a tree read as files; links stay
    row(DEVICE, "{cp} -R --copy-contents s o"),
    row(DEVICE, "{cp} -a --copy-contents s o", times=["o/f"]),
    row("", "{cp} -R --copy-contents /dev/null o"),
    row("mkdir s; mkfifo s/p; printf f > s/f",
        "(timeout -s KILL 10 sh -c 'printf hi > s/p') >/dev/null 2>&1 & "
        "timeout -s KILL 20 {cp} -R --copy-contents s o; s=$?; wait 2>/dev/null; exit $s", note="a pipe with a writer"),
    # a link to a directory where the source has a directory: cp refuses it;
    # treecopy's --keep-directory-symlink (cp 9.1 has none) copies through it
    row(DIR_LINK, "{cp} -R s/. d"),
    row(DIR_LINK, "{cp} -R --keep-directory-symlink s/. d",
        expect=expect(0, [], {"d/sub": want("link"), "real/f": want("file", data=b"x")})),
    # --strip-trailing-slashes: cp 9.1 strips sources copied into a
    # directory only, not the SRC of SRC DEST
    row(LINKED_DIR, "{cp} -R --strip-trailing-slashes l/ f/ t"),
    row(LINKED_DIR, "{cp} -R l/ t", note="without the option"),
    row(LINKED_DIR, "{cp} -R --strip-trailing-slashes l/ o"),
    row(LINKED_DIR, "{cp} --strip-trailing-slashes f/ o"),
    # --attributes-only: no bytes written; an existing file keeps its own
    row(ATTRS, "{cp} --attributes-only f g"),
    row(ATTRS + "; printf old > g; chmod 604 g", "{cp} --attributes-only f g"),
    row(ATTRS + "; printf old > g; chmod 604 g", "{cp} --attributes-only -p f g", times=["g"]),
    row(TREE, "{cp} -a --attributes-only s o", times=["o", "o/a", "o/sub", "o/sub/b"]),
    # -Z and --context without SELinux
    row(NEW_OLD, "{cp} -Z f h"),
    row(NEW_OLD, "{cp} --context=system_u:object_r:tmp_t:s0 f h"),
    row(TREE, "{cp} -a --context s o"),
    row(NEW_OLD, "{cp} -a -Z f h"),

    # --sparse: the same bytes, and holes where cp makes them
    row(SPARSE, "{cp} --sparse=always z o", blocks=True),
    row(SPARSE, "{cp} --sparse=auto z o", blocks=True),
    row(SPARSE, "{cp} --sparse=never z o", blocks=True),
    row(SPARSE, "{cp} --sparse=always sp o", blocks=True),
    row(SPARSE, "{cp} --sparse=auto sp o", blocks=True),
    row(SPARSE, "{cp} --sparse=never sp o", blocks=True),
    row(SPARSE, "{cp} --sparse=bogus sp o"),
    row(SPARSE, "{cp} sp o --sparse"),
    # --reflink: no clones on this file system
    row(NEW_OLD, "{cp} --reflink=never f h"),
    row(NEW_OLD, "{cp} --reflink=auto f g"),
    row(NEW_OLD, "{cp} --reflink=always f h"),
    row(NEW_OLD, "{cp} --reflink f h"),
    row(NEW_OLD, "{cp} --reflink=bogus f h"),

    # --delete, with rsync -a --delete as the reference
    row(EXTRA, "{cp} -a --delete s/. d", ref="rsync -a --delete s/ d/", needs="rsync"),
    row(EXTRA, "{cp} -a --delete --exclude='*.log' --exclude=cache/ s/. d",
        ref="rsync -a --delete --exclude='*.log' --exclude=cache/ s/ d/", needs="rsync"),
    row(EXTRA, "{cp} -a --delete --delete-excluded --exclude='*.log' --exclude=cache/ s/. d",
        ref="rsync -a --delete --delete-excluded --exclude='*.log' --exclude=cache/ s/ d/", needs="rsync"),
    row(EXTRA, "{cp} -a --delete-excluded --exclude='*.log' s/. d",
        ref="rsync -a --delete --delete-excluded --exclude='*.log' s/ d/", needs="rsync",
        note="--delete-excluded alone"),

    # treecopy's own: --skip-unchanged leaves a file of the same size and
    # time alone; --checksum compares the bytes instead
    row(UNCHANGED, "{cp} -a --skip-unchanged s/. d", after=UNCHANGED_TIMES,
        expect=expect(0, [], {"d/u": want("file", data=b"same"), "d/b": want("file", data=b"b1"),
                              "d/sub/c": want("file", data=b"c0")},
                      same=["d/u", "d/sub/c"])),
    row(UNCHANGED, "{cp} -a --skip-unchanged --checksum s/. d", after=UNCHANGED_TIMES,
        expect=expect(0, [], {"d/u": want("file", data=b"same"), "d/b": want("file", data=b"b1"),
                              "d/sub/c": want("file", data=b"c1")},
                      same=["d/u"])),
    row(UNCHANGED, "{cp} -a --checksum s/. d", after=UNCHANGED_TIMES,
        expect=expect(0, [], {"d/u": want("file", data=b"same"), "d/b": want("file", data=b"b1"),
                              "d/sub/c": want("file", data=b"c1")},
                      same=["d/u"])),
    # -v names what is written, not what is left
    row(UNCHANGED, "{cp} -av --skip-unchanged s/. d", after=UNCHANGED_TIMES,
        expect=expect(0, [], {"d/u": want("file", data=b"same"), "d/b": want("file", data=b"b1"),
                              "d/sub/c": want("file", data=b"c0")},
                      same=["d/u", "d/sub/c"], names=[r".*'s/\./b' -> 'd/\./b'.*"],
                      not_named=[r".*'s/\./u'.*", r".*'s/\./sub/c'.*"])),
    row(UNCHANGED, "{cp} -a --skip-unchanged s/. d", note="times differ",
        expect=expect(0, [], {"d/u": want("file", data=b"same"), "d/b": want("file", data=b"b1"),
                              "d/sub/c": want("file", data=b"c1")})),
    row(UNCHANGED + "; printf extra > d/extra; mkdir -p d/old/deep; printf z > d/old/deep/z",
        "{cp} -a --skip-unchanged --delete s/. d", after=UNCHANGED_TIMES,
        expect=expect(0, [], {"d/u": want("file", data=b"same"), "d/b": want("file", data=b"b1"),
                              "d/extra": None, "d/old": None},
                      same=["d/u", "d/sub/c"])),
    # dry runs of these: the tree as it was, the plan printed
    row(UNCHANGED + "; printf extra > d/extra; mkdir -p d/old/deep; printf z > d/old/deep/z",
        "{cp} -a --skip-unchanged --delete --dry-run s/. d", after=UNCHANGED_TIMES,
        expect=expect(0, [], names=[r".*'s/\./b' -> 'd/\./b'.*", r".*removed '.*\bextra'.*",
                                    r".*removed '.*\bold\b.*"],
                      not_named=[r".*'s/\./u'.*", r".*'s/\./sub/c'.*"], unchanged=True)),
    row(UNCHANGED, "{cp} -a --checksum --dry-run s/. d", after=UNCHANGED_TIMES,
        expect=expect(0, [], names=[r".*'s/\./b' -> 'd/\./b'.*", r".*'s/\./sub/c' -> 'd/\./sub/c'.*"],
                      not_named=[r".*'s/\./u'.*"], unchanged=True)),
    row(EXTRA, "{cp} -a --delete-excluded --exclude='*.log' --dry-run s/. d",
        expect=expect(0, [], names=[r".*removed '.*\bextra'.*", r".*removed '.*\bkeep\.log'.*"],
                      not_named=[r".*'s/\./new\.log'.*"], unchanged=True)),

    # A re-run over an earlier copy after s/f and s/dir lost their ACLs: the
    # copy loses them too, and an ACL only d/g has, and what d/dir's default
    # ACL gives a new file, directory and pipe; other attributes only the copy
    # has stay (user.*, trusted.*). Left unchanged or written over alike.
    *[row("mkdir -p s/dir; printf f > s/f; printf g > s/g; printf k > s/dir/k; mkfifo s/p; "
          "setfacl -m u:1234:r s/f; setfacl -m u:1234:rx s/dir; setfacl -d -m u:1234:rx s/dir; "
          "setfattr -n user.keep -v 1 s/f; cp -a s d; setfacl -b s/f s/dir; "
          "printf n > s/dir/new; mkdir s/dir/newdir; mkfifo s/dir/newpipe; "
          "setfattr -n user.only -v 1 d/g; setfattr -n trusted.only -v 1 d/g; setfacl -m u:1234:rw d/g; "
          "setfattr -n user.only -v 1 d/dir",
          cmd, ref="{cp} -a s/. d", after="for f in f g dir/k; do touch -r s/$f d/$f; done", note=note)
      for cmd, note in (("{cp} -a s/. d", None), ("{cp} -a --skip-unchanged s/. d", "unchanged files left"))],
    # read-only files keep their attributes as their owner copies them
    row("mkdir -p s/sub; printf r > s/ro; printf r > s/sub/ro; setfattr -n user.note -v 1 s/ro; "
        "setfattr -n user.note -v 2 s/sub/ro; setfacl -m u:1234:r s/sub/ro; chmod 444 s/ro s/sub/ro; "
        f"chmod 555 s/sub; chown -R {USER}:{USER} s", "{cp} -a s/. d", user=USER),
    # a pipe's ACL goes with its mode, as a file's does
    row("mkdir s; mkfifo s/p; setfacl -m u:1234:r s/p", "{cp} -pR s d"),
]


if __name__ == "__main__":
    sys.exit(run_table(ROWS, "cp-options"))
