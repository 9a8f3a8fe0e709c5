#!/usr/bin/env python3
"""Single cp command lines, each run by GNU cp and by treecopy over the same
small fixture: links named on the command line, a source that is its own
destination, modes of overwritten files, --no-preserve=mode, one name from
two sources, hard links through -H and -L, -f as an ordinary user, pipes and
devices as destinations, extended attributes where the file system has none.
Both must end with the same status, the same standard error (program name
aside) and the same tree. A few rows are treecopy's own (options cp lacks,
or where treecopy deliberately differs) and state the outcome instead.

    cp_cases.py TREECOPY

Needs root (owners, devices, mounts); exits 77 without it.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from treetools import USER, expect, run_table, want  # noqa

CHAIN = 'printf data > file; ln -s l2 l1; ln -s file l2; ln -s "$PWD/l2" la; mkdir d'
DIR_CHAIN = "mkdir -p dir/sub; printf in > dir/sub/f; ln -s dl2 dl1; ln -s dir dl2"
SELF = "printf data > foo; ln -s foo link"
IN_TREE = "mkdir s d; printf data > d/f; printf g > s/g; "
EXISTING = "printf x > src; chmod 644 src; printf old > dest; chmod 600 dest"
MODES = "mkdir -p s/sub; printf a > s/f; printf b > s/sub/g; chmod 750 s/sub/g; chmod 700 s/f s/sub s"
READ_ONLY = "mkdir -p ro/d; printf r > ro/f; chmod 444 ro/f; chmod 555 ro/d ro"
TWO_SOURCES = "mkdir a b c; printf A > a/x; printf B > b/x"
LINK_FIRST = "mkdir a b c; ln -s target a/1; printf B > b/1"
LINK_PAIR = "touch a; ln -s a b; mkdir c"
READ_ONLY_DEST = f"printf new > src; printf old > dest; chmod 444 dest; chown {USER}:{USER} src dest"
INTO_DEVICE = "mkdir s d; printf new > s/f; printf g > s/g; mknod d/f c 1 3"
XATTR = "printf v > f; python3 -c \"import os; os.setxattr('f', 'user.k', b'val')\"; mkdir ram saved"
# a ramfs (no extended attributes) in a mount namespace of the command's own;
# what was written there is copied out before the namespace goes
ON_RAMFS = ("unshare --mount --propagation private bash -c "
            "'mount -t ramfs ramfs ram && {cp} %s; s=$?; cp -a ram/. saved; exit $s'")
VOLUME = "mkdir s vol; printf f > s/f; chmod 755 s; chown 0:2000 vol; chmod 2775 vol"

GROUP = "mkdir -p s t/f; printf x > s/f; ln s/f s/g; ln s/f s/h"
OVERLAP = "mkdir -p d/sub e/sub; printf x > d/x; printf y > d/sub/y; printf old > e/sub/y"
STICKY = "mkdir -p s/t; chmod 1777 s/t; printf k > s/k; chmod 1755 s/k"
SPECIAL = f"mkdir s; mknod s/c c 1 3; mkfifo s/p; chmod 600 s/c; chmod 640 s/p; chown {USER}:{USER} s/p"
LINK_OWNED = f"printf a > f; ln -s f l; chown -h {USER}:{USER} l"
DEVICE_OWNED = f"mknod c c 1 3; chown {USER}:{USER} c; chmod 640 c"

# A row (see treetools.row()): shell commands that make the fixture (run in
# a fresh directory, once for each program), the command ({cp} is the program
# run; run by bash, as root unless USER is given), and what else matters:
# STDIN, bytes fed to the command; TIMES, paths whose access and modification
# times must match too; NOTE, what tells the row from others with the same
# command. A row with EXPECT runs treecopy alone and states its outcome: an
# option cp lacks, or a deliberate difference from cp.
ROWS = [
    # links named on the command line are followed to their end
    dict(setup=CHAIN, cmd="{cp} l1 x"),
    dict(setup=CHAIN, cmd="{cp} la x"),
    dict(setup=CHAIN, cmd="{cp} -p l1 x", times=["x"]),
    dict(setup=CHAIN, cmd="{cp} -t d l1 la"),
    dict(setup=DIR_CHAIN, cmd="{cp} -H -R dl1 h"),
    dict(setup=DIR_CHAIN, cmd="{cp} -aH dl1 h", times=["h", "h/sub", "h/sub/f"]),
    dict(setup=DIR_CHAIN, cmd="{cp} -RL dl1 h"),
    dict(setup="", cmd="{cp} /dev/stdin o", stdin=b"hi\n"),
    dict(setup="", cmd="{cp} <(printf x) o"),
    # a link onto the file it points to: the same file
    dict(setup=SELF, cmd="{cp} -d link foo"),
    dict(setup=SELF, cmd="{cp} -P link foo"),
    dict(setup=IN_TREE + "ln -s ../d/f s/f", cmd="{cp} -a s/. d", note="s/f -> ../d/f"),
    dict(setup=IN_TREE + 'ln -s "$PWD/d/f" s/f', cmd="{cp} -a s/. d", note="s/f -> $PWD/d/f"),
    dict(setup=IN_TREE + "ln -s ../d/f s/f", cmd="{cp} -RP s/. d"),
    # an existing destination file keeps its mode, unless -p
    dict(setup=EXISTING, cmd="{cp} src dest"),
    dict(setup=EXISTING, cmd="{cp} -p src dest", times=["dest"]),
    dict(setup="printf new > new; printf old > tool; chmod 755 tool", cmd="{cp} new tool"),
    # --no-preserve=mode: 0666 and 0777 less the umask
    dict(setup=MODES, cmd="umask 022; {cp} -R --no-preserve=mode s o"),
    dict(setup=MODES, cmd="umask 027; {cp} -R --no-preserve=mode s o"),
    dict(setup=MODES, cmd="umask 027; {cp} -a --no-preserve=mode s o"),
    dict(setup=MODES, cmd="umask 027; {cp} --no-preserve=mode s/f f"),
    dict(setup=READ_ONLY, cmd="{cp} -a --no-preserve=mode ro o"),
    # one name from two sources
    dict(setup=TWO_SOURCES, cmd="{cp} a/x b/x c"),
    dict(setup=LINK_FIRST, cmd="{cp} -d a/1 b/1 c"),
    dict(setup=LINK_FIRST, cmd="{cp} -a a/1 b/1 c"),
    # a file and a link to it on the command line stay one file
    dict(setup=LINK_PAIR, cmd="{cp} --preserve=links -R -H a b c"),
    dict(setup=LINK_PAIR, cmd="{cp} --preserve=links -R -L a b c"),
    # a read-only file of the user's own: -f removes it and tries again
    dict(setup=READ_ONLY_DEST, cmd="{cp} -f src dest", user=USER),
    dict(setup=READ_ONLY_DEST, cmd="{cp} src dest", user=USER),
    # a pipe or a device named as the destination is written through
    dict(setup="printf bytes > f; mkfifo p", cmd="timeout 10 cat p > out & {cp} f p; s=$?; wait; exit $s"),
    # ... backed up first: a file is made in its place
    *[dict(setup=f"printf bytes > f; {make}", cmd=f"{{cp}} {o} f p")
      for make in ("mkfifo p", "mknod p c 1 3") for o in ("-b", "--backup=numbered")],
    # user.* attributes asked for by name, which a pipe cannot hold: each
    # fails, as in cp (whose line names the attribute twice)
    dict(setup=XATTR + "; python3 -c \"import os; os.setxattr('f', 'user.j', b'v')\"; mkfifo p",
         cmd="timeout 10 cat p > out & {cp} --preserve=xattr f p; s=$?; wait; exit $s",
         expect=expect(1, [r"treecopy: setting attribute 'user\.[jk]' for 'p': Operation not permitted"] * 2,
                       {"out": want("file", data=b"v"), "p": want("fifo")})),
    # /dev/null, with a node of our own mounted over it (nothing leaves the
    # namespace, and the mount point cannot be removed or renamed over)
    dict(setup="printf bytes > f; mknod null c 1 3",
         cmd="unshare --mount --propagation private bash -c "
             "'mount --bind null /dev/null && {cp} f /dev/null; s=$?; stat -c %F /dev/null > kind; exit $s'"),
    # a device met inside a tree is not written through: cp 9.1 -a opens
    # d/f, writes the file's bytes into the device and gives the node the
    # file's mode and times (status 0); treecopy refuses that one entry and
    # leaves the device as it was
    dict(setup=INTO_DEVICE, cmd="{cp} -a s/. d",
         expect=expect(1, [r"treecopy: .*'d/(\./)?f'.*"],
                       {"d/f": want("char", 0o644, (0, 0), times_of="d/f"),
                        "d/g": want("file", 0o644, (0, 0), b"g")})),
    # extended attributes onto a file system without them: silent under
    # --preserve=all, an error when named
    dict(setup=XATTR, cmd=ON_RAMFS % "--preserve=all f ram/f"),
    dict(setup=XATTR, cmd=ON_RAMFS % "-a f ram/f"),
    dict(setup=XATTR, cmd=ON_RAMFS % "--preserve=xattr f ram/g"),
    # --on-existing-dir=leave: an empty destination is filled, an existing
    # directory below it is left as it is
    dict(setup="mkdir -p s/sub d; printf a > s/a; printf b > s/sub/b",
         cmd="{cp} -a --on-existing-dir=leave s/. d", note="d empty",
         expect=expect(0, [], {"d/a": want("file", 0o644, (0, 0), b"a"), "d/sub": want("dir", 0o755),
                               "d/sub/b": want("file", 0o644, (0, 0), b"b")})),
    dict(setup="mkdir -p s/sub d/sub; printf b > s/sub/b; printf old > d/sub/old",
         cmd="{cp} -a --on-existing-dir=leave s/. d", note="d/sub exists",
         expect=expect(0, [], {"d/sub": want("dir", 0o755, (0, 0), times_of="d/sub"),
                               "d/sub/old": want("file", data=b"old"), "d/sub/b": None})),
    # a volume's root (a set-group-ID directory of another group) keeps its
    # owner and mode under SRC/. DEST, with one warning; cp -a would give it
    # the source's
    dict(setup=VOLUME, cmd="{cp} -a s/. vol",
         expect=expect(0, [r"treecopy: (warning|note): .*\bvol\b.*"],
                       {"vol": want("dir", 0o2775, (0, 2000), times_of="s"),
                        "vol/f": want("file", 0o644, (0, 0), b"f", times_of="s/f")})),
    dict(setup=VOLUME, cmd="{cp} -a -q s/. vol",
         expect=expect(0, [], {"vol": want("dir", 0o2775, (0, 2000), times_of="s")})),
    # one file's names stay one file when the first name cannot be made
    # (a directory in its way: cp's message for that too)
    dict(setup=GROUP, cmd="{cp} -aT s t", note="t/f a directory"),
    # a directory met again under a later source is not copied twice
    dict(setup=OVERLAP, cmd="{cp} -r d/sub d e"),
    dict(setup=OVERLAP, cmd="{cp} -a d/sub/. d/. e"),
    # two names of one file, with one base name, into one directory
    dict(setup="mkdir a b c; printf x > a/f; ln a/f b/f", cmd="{cp} a/f b/f c"),
    # -n and a destination that is the source itself
    dict(setup="printf x > f; ln f hl", cmd="{cp} -n f hl"),
    # sticky bits without -p: dropped from files, kept on directories,
    # under --no-preserve=mode too
    dict(setup=STICKY, cmd="{cp} -R s o", note="sticky s/t, s/k"),
    dict(setup=STICKY, cmd="umask 022; {cp} -R --no-preserve=mode s o", note="sticky s/t, s/k"),
    # special files under --no-preserve=mode: 0666 less the umask
    dict(setup=SPECIAL, cmd="umask 022; {cp} -R --no-preserve=mode s o", note="device, pipe"),
    # a device in a tree onto a device already there (a second run)
    dict(setup=SPECIAL + "; mkdir o; mknod o/c c 1 3", cmd="{cp} -a s/. o", note="o/c a device"),
    # a pipe copied as a pipe onto a pipe: nothing is opened
    dict(setup="mkfifo p q", cmd="timeout -s KILL 10 {cp} -R p q"),
    # a link's owner and times without its mode
    dict(setup=LINK_OWNED, cmd="{cp} -P --preserve=ownership,timestamps l o", times=["o"]),
    # -s with times kept: each link made in a tree gets its source's times
    dict(setup="mkdir -p s/sub; printf a > s/sub/f; touch -d 2020-01-01 s/sub/f",
         cmd='{cp} -a -s "$PWD"/s d', times=["d/sub/f"]),
    # a device read as a file: -p keeps its owner and times
    dict(setup=DEVICE_OWNED, cmd="{cp} -p c o", times=["o"]),
    # -T onto a link to a directory: the link is the destination
    dict(setup="mkdir d; printf x > f; ln -s f l; ln -s d t", cmd="{cp} -dT l t"),
    # -p onto a file of another user's that anyone may write: the bytes are
    # written before the attributes are refused
    dict(setup=f"printf new > src; printf old > dest; chmod 666 dest; chown {USER}:{USER} src",
         cmd="{cp} -p src dest", user=USER),
    # messages cp prints for these
    dict(setup="printf x > f", cmd="{cp} f g/"),
    dict(setup="printf x > f; ln -s f l", cmd="{cp} f l g", note="no g"),
    dict(setup="printf x > f; mkdir d", cmd="{cp} -t f d"),
    dict(setup="printf x > f; mkdir d", cmd="{cp} -t d -T f"),
    dict(setup="mkdir s; ln -s nowhere s/dang", cmd="{cp} -RL s o"),
    # a link in a tree leading to the source file: refused before -u decides
    dict(setup="mkdir -p s/x d/x; printf hi > s/x/e; ln -s ../../s/x/e d/x/e; touch -h -d 2030-01-01 d/x/e",
         cmd="{cp} -a s/x/ d"),
    dict(setup="mkdir -p s/x d/x; printf hi > s/x/e; ln -s ../../s/x/e d/x/e; touch -h -d 2030-01-01 d/x/e",
         cmd="{cp} -a -u s/x/ d"),
    # what links lead to is named by the path walked through them
    dict(setup="mkdir -p s/a s/o/deep; ln -s ../o s/a/lnk; printf f > s/o/deep/f; ln -s ../../a s/o/deep/up",
         cmd="{cp} -RLv s/a d"),
    dict(setup=f"mkdir -p s/sub d/sub; ln -s t s/sub/x; printf old > d/sub/x; chown -R {USER}:{USER} s d; "
               "chown 0:0 d/sub", cmd="{cp} -a s/. d", user=USER, note="d/sub not the user's"),
    dict(setup="mkdir d; ln -s d ld", cmd="{cp} -RT d ld"),
    dict(setup=f"mkdir -p s o/r; printf a > s/f; printf z > o/r/f; chown -R {USER}:{USER} s",
         cmd="{cp} -f s/f o/r/f", user=USER, note="o/r not the user's"),
    # a later name of a file that may not be linked to its first copy (a
    # copy -u left, not the user's): that name fails, no copy of its own
    *[dict(setup=f"mkdir -p s/x d/x; printf x > s/x/f; ln -s f s/x/l; printf old > d/x/f; touch -d 2030-01-01 d/x/f; "
                 f"chown -R {USER}:{USER} s d; chown 0:0 d/x/f", cmd="{cp} -a -L --update " + operands, user=USER)
      for operands in ("s/x/f s/x/l d/x", "s/x d")],
    # nothing is lost before a refusal: a backup that would be the source,
    # a destination a source link leads to, data under --attributes-only
    dict(setup="printf SOURCE > 'h~'; printf DEST > h", cmd="{cp} --backup=simple 'h~' h"),
    dict(setup="mkdir src; printf D > dst; ln -s ../dst src/h", cmd="{cp} --remove-destination src/h dst"),
    dict(setup="printf f > f; ln -s f l", cmd="{cp} --remove-destination f l"),
    dict(setup="mkdir s d; ln -s x s/l; printf keep > d/l", cmd="{cp} --attributes-only -r -T s d"),
    dict(setup="mkdir s d; mkfifo s/p; printf keep > d/p", cmd="{cp} --attributes-only -r -T s d"),
    # where links are followed, a pipe or device is made only where nothing
    # stands: the file there stays
    *[dict(setup=f"mkdir -p s d/s; {make.format('s/n')}; printf keep > d/s/n", cmd="{cp} -R -L s d")
      for make in ("mkfifo {}", "mknod {} c 1 3")],
    dict(setup="mkfifo p; printf keep > x", cmd="{cp} -R -H p x"),
    dict(setup="mkfifo p; printf keep > x", cmd="{cp} -R -H --remove-destination p x"),
    # a hard-linked file named on its own after a directory that holds all
    # its names: linked to their copy too
    dict(setup="mkdir -p s/x d; printf a > s/x/f; ln s/x/f s/x/g", cmd="{cp} -a s/x s/x/f d"),
    # -u and a hard-linked source named twice: the later name goes with what
    # became of the first (left: linked to what was left)
    *[dict(setup="mkdir -p s/g d/g; printf src > s/x; ln s/x s/g/h; printf newer > d/g/h; touch -d 2001-01-01 s/x",
           cmd=f"{{cp}} -a -u {order} d") for order in ("s/g s/x", "s/x s/g")],
    # with links followed everywhere, a link that leads into the destination
    # is not copied into itself (cp 9.1 goes on until names grow too long)
    dict(setup='mkdir -p s/sub d; ln -s "$PWD/d" s/sub/c', cmd="{cp} -a -L s/. d",
         expect=expect(1, [r"treecopy: cannot copy a directory, 's/\.', into itself, 'd/\.'"],
                       {"d/sub": want("dir"), "d/sub/c": None})),
    # ... as with -R -l, which follows links (cp 9.1 copies one level first)
    dict(setup='mkdir -p s d; ln -s "$PWD/d" s/f', cmd="{cp} -R -l s/ d",
         expect=expect(1, [r"treecopy: cannot copy a directory, 's/', into itself, 'd/s'"], {"d/s/f/s": None})),
    # a link followed that leads nowhere fails before anything is decided
    # (backed up, asked about, left as newer)
    *[dict(setup="mkdir -p s d/s; ln -s nowhere s/x; printf old > d/s/x; printf keep > d/s/x~",
           cmd=f"{{cp}} {o} s d", stdin=b"y\n")
      for o in ("-r -L -b", "-r -L -u", "-r -L -i", "-a -L --backup=existing")],
    # another name of a hard-linked source file where a later name goes
    *[dict(setup="mkdir -p s d/s; printf x > s/a; ln s/a s/b; ln s/b d/s/b", cmd=f"{{cp}} {o} s d")
      for o in ("-a", "-a -b", "-a --remove-destination")],
    # ... and of a file alone: moved aside first by a backup or a removal
    *[dict(setup="mkdir -p s d/s; printf x > s/f; ln s/f d/s/f", cmd=f"{{cp}} {o} s d")
      for o in ("-r -b", "-r --remove-destination", "-r -u")],
    # a link in the tree that leads to the source pipe, device or directory
    *[dict(setup=f"mkdir -p s d/s; {make.format('s/n')}; ln -s ../../s/n d/s/n", cmd=f"{{cp}} {o} s d")
      for make in ("mkfifo {}", "mknod {} c 1 3", "mkdir {}") for o in ("-a", "-R -L", "-a -b")],
    *[dict(setup=f"mkdir s d; {make.format('s/n')}; {make.format('d/n')}", cmd="{cp} -a -l --attributes-only s/. d")
      for make in ("ln -s x {}", "mkfifo {}")],
    dict(setup="mkdir src; printf b > src/b", cmd="{cp} -rs src dst"),
    # ... and fail before what stands there is backed up
    dict(setup="mkdir -p s d/s; printf b > s/b; printf old > d/s/b", cmd="{cp} -R -b -s s d"),
    # the destination named on the command line is a link: written through,
    # or refused when it leads nowhere
    dict(setup="printf f > f; ln -s nowhere dst", cmd="{cp} f dst"),
    dict(setup="printf f > f; ln -s nowhere dst", cmd="POSIXLY_CORRECT=1 {cp} f dst"),
    dict(setup="printf f > f; ln -s loop loop", cmd="{cp} f loop; {cp} -f f loop"),
    dict(setup="printf f > f; printf old > t; ln -s t slink", cmd="{cp} -d f slink"),
    dict(setup="printf f > f; printf old > t; ln -s t slink", cmd="{cp} -p f slink", times=["t"]),
    dict(setup="mkdir bar foo tgt; ln -s ../tgt foo/bar", cmd="{cp} -r bar foo"),
    # a destination file with another name: written into unless links are kept
    dict(setup="mkdir s d; printf new > s/f; printf old > d/f; ln d/f other", cmd="{cp} -r s/. d"),
    dict(setup="mkdir s d; printf new > s/f; printf old > d/f; ln d/f other", cmd="{cp} -a s/. d"),
    # one directory named twice through -L
    dict(setup="mkdir dir d; printf x > dir/f; ln -s dir dir_symlink", cmd="{cp} -RL dir dir_symlink d"),
    # backups and a destination just made
    dict(setup="mkdir a b c; printf A > a/f; printf B > b/f", cmd="{cp} --backup=numbered a/f b/f c"),
    dict(setup="mkdir dst; printf x > x", cmd="{cp} -b x x dst"),
    # a directory where a link, a pipe or a hard link goes: as cp words it
    dict(setup="mkdir -p s d/s/lk; ln -s t s/lk", cmd="{cp} -a s d"),
    dict(setup="mkdir -p s d/s/p; mkfifo s/p", cmd="{cp} -a s d"),
    dict(setup="mkdir -p s d/s/f; printf x > s/f", cmd="{cp} -a -l s d"),
    dict(setup="mkdir -p s d/s/f d/s/g; printf x > s/f", cmd="{cp} -r -s s d"),
    # a new directory in a set-group-ID one: -a gives a source mode with
    # special bits exactly (the inherited bit goes), keeps it otherwise
    dict(setup="mkdir -p s/a/b s/a/c d; chmod 1777 s/a/b; chmod 2755 d", cmd="{cp} -a s d"),
    # -l onto a pipe named as the destination makes no link and writes nothing
    dict(setup="printf x > f; mkfifo p", cmd="{cp} -R -l f p"),
    # -s replaces what stands where a link to a non-file goes
    dict(setup="mkdir -p s d/s; mkfifo s/p d/s/p; printf x > s/f; printf old > d/s/f", cmd="{cp} -a -s \"$PWD\"/s d"),
    # -u and -i decide before the just-created check; -n before a dangling link
    dict(setup="mkdir dst; printf x > x", cmd="{cp} -bu --remove-destination x x dst"),
    dict(setup="mkdir dst; printf x > x", cmd="{cp} -bi x x dst", stdin=b"y\n"),
    dict(setup="printf x > f; ln -s nowhere d", cmd="{cp} -R -n -T f d"),
    dict(setup="printf x > foo", cmd="{cp} -bf foo foo; {cp} -bfl foo foo"),
    # -n, -u and -i decide before a directory in the way is refused
    dict(setup="printf x > f; mkdir d", cmd="{cp} -T -n f d; {cp} -T -u f d"),
    dict(setup="printf x > f; mkdir d", cmd="{cp} -T -i f d", stdin=b"n\n"),
    dict(setup="mkdir src; printf y > dst", cmd="{cp} -a -n src dst"),
    # --parents: parents already there get their source's attributes with -p;
    # made ones keep a set-group-ID bit they took
    dict(setup="mkdir -p a/b/c a/b/d e; touch a/b/c/foo a/b/d/foo; chmod 750 a",
         cmd="{cp} -p --parents a/b/c/foo e; chmod g-rx e/a e/a/b; {cp} -p --parents a/b/d/foo e"),
    dict(setup="mkdir -p a/b e; touch a/b/f; chmod 2775 e", cmd="umask 022; {cp} --parents a/b/f e"),
    # what a top source makes in a directory with a default ACL: with the
    # mode kept, the source's ACLs alone (none), as below the top
    *[dict(setup=f"printf x > f; mkdir s; mkfifo p; mkdir d; setfacl -d -m u:1234:rwx d", cmd=f"{{cp}} {o} d/")
      for o in ("-p f", "-a s", "-a p", "-r f")],
    # --parents: the ACLs (part of the mode) of the parents made kept with
    # -p, or the default ACL one took from where it was made dropped
    *[dict(setup=f"mkdir -p s/a d; printf x > s/a/f; {acl}", cmd=f"{{cp}} {o} s/a/f d")
      for acl in ("setfacl -m u:1234:rwx s/a; setfacl -d -m u:1234:rx s/a", "setfacl -d -m u:1234:rwx d")
      for o in ("--parents -p", "--parents")],
    # ... with modes kept or not, from sources with special bits of their own
    *[dict(setup=f"mkdir -p a/b e; touch a/b/f; chmod 2775 e; chmod {m} a/b", cmd=f"umask 022; {{cp}} {o} a/b/f e")
      for m in ("755", "1755", "6755") for o in ("--parents -p", "--parents")],
    dict(setup="mkdir -p src/sub d; chmod 2775 d; printf x > src/sub/f", cmd="umask 022; {cp} -r src d"),
    dict(setup="mkdir -p src/sub d; chown 0:2000 d; chmod 2775 d; printf x > src/sub/f", cmd="{cp} -a src d"),
    # -u with hard links kept: a name left stands for its file
    dict(setup="mkdir -p s t/s; touch s/f; ln s/f s/g; ln s/f s/h; touch t/s/f; touch -d '+1 hour' t/s/h",
         cmd="{cp} -au s t"),
    # times: a link made by -s -p gets its source's; a file written over,
    # even empty onto empty, gets a new one
    dict(setup="printf x > f; touch -d 2001-01-01 f", cmd='{cp} -s -p "$PWD/f" l', times=["l"]),
    dict(setup=": > e1; : > e2; touch -d 2001-01-01 e1 e2", cmd="{cp} e1 e2; test e2 -nt e1"),
    # -v names a source given with slashes at its end as cp does
    dict(setup="mkdir src; printf y > src/x", cmd="{cp} -rv src// dst"),
    # -l replaces what stands where a link to a pipe goes; a file named twice
    # is warned about before -n looks
    dict(setup="mkdir s; mkfifo s/p; mkdir -p d/s; printf none > d/s/p; chmod 000 d/s/p", cmd="{cp} -a -l -v s d"),
    dict(setup="mkdir s d; printf x > s/f; printf y > d/f", cmd="{cp} -n s/f ./s/f d -u; {cp} s/f ./s/f d"),
    # a pipe named as the destination is still left by -u and -n
    dict(setup="mkfifo d; printf x > f; touch -d 2015-01-01 f; touch -d 2017-01-01 d",
         cmd="timeout -s KILL 10 {cp} -u f d; timeout -s KILL 10 {cp} -n f d"),
    # found by the random differential: -l onto another name of the source,
    # bits of a new pipe, --remove-destination onto a pipe, -i asks nothing
    # about the source itself, a directory copied inside a tree and named
    # again, options cp refuses together
    dict(setup="mkdir s d; printf x > s/f; ln s/f d/f", cmd="{cp} -R -l s/. d"),
    dict(setup="mkdir s; mkfifo s/p; chmod 1644 s/p", cmd="umask 022; {cp} -R s d"),
    dict(setup="mkdir -p s e/s; printf x > s/f; mkfifo e/s/f",
         cmd="timeout -s KILL 10 {cp} --parents --remove-destination s/f e"),
    dict(setup="mkdir -p s e/s; printf x > s/f; ln s/f e/s/f", cmd="{cp} -a -i s e", stdin=b"y\n"),
    dict(setup="mkdir -p s/a/y d; printf x > s/a/y/f", cmd="{cp} -a s/a s/a/y d"),
    dict(setup="touch a", cmd="{cp} -n --backup=none a b; {cp} --reflink --sparse=never a b"),
    # --parents: a source directory that cannot be looked at ends the job
    dict(setup="mkdir d", cmd="{cp} -a --parents t/b/f d"),
    # the words of an invalid or ambiguous argument
    dict(setup="touch a", cmd="{cp} --preserve= a b; {cp} --preserve=mo,ti,bogus a b"),
    dict(setup="touch a", cmd="{cp} --backup=n a b; {cp} --sparse=a a b; {cp} --reflink=x a b"),
    dict(setup="touch a b baz", cmd="{cp} a b baz"),
]


if __name__ == "__main__":
    sys.exit(run_table(ROWS, "cp-cases"))
