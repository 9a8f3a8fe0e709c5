#!/usr/bin/env bash
# The static treecopy in a root that holds nothing but itself, a source tree
# at /src and a destination folder at /dst: no libc, no loader, no /etc (so
# no user or group names), no /proc. Runs `/treecopy -a /src/. /dst/` there,
# as an init container of a pod does with its volume.
#
# Usage: tests/deploy/treecopy_static_chroot.sh BINARY
#
# Every run happens in a private mount namespace under sh -e: a fresh tmpfs
# becomes the new root, and the staged sample tree (read-only) and a
# destination folder are bound into it. Needs root; exits 77 without it.
set -euo pipefail

bin=$(realpath "${1:?usage: treecopy_static_chroot.sh BINARY}")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)

skip() { echo "SKIPPED: $*"; exit 77; }
fail=0
bad() { echo "FAIL: $*"; fail=1; }

[[ $(id -u) -eq 0 ]] || skip "needs root (mount namespaces, chroot, file owners)"
for c in unshare chroot mount python3 readelf; do
    command -v "$c" >/dev/null || skip "$c is not installed"
done
unshare --mount --propagation private true 2>/dev/null || skip "no mount namespaces here"

# --- the binary: no loader, no shared libraries, no symbol table ---
echo "treecopy: $(stat -c %s "$bin") bytes"
if readelf -lW "$bin" | grep -q 'INTERP'; then bad "binary asks for a program interpreter"; fi
if readelf -dW "$bin" | grep -q '(NEEDED)'; then bad "binary needs shared libraries: $(readelf -dW "$bin" | grep NEEDED)"; fi
if readelf -SW "$bin" | grep -q '\.symtab'; then bad "binary is not stripped"; fi

umask 022
tmp=$(mktemp -d "${TMPDIR:-/tmp}/treecopy-chroot.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# Access times later than every change: no read of the sources (the copies,
# the checks) moves them under relatime.
stage() { # DEST [UID:GID]
    "$repo/packaging/stage-sample-tree" "$@"
    find "$1" -exec touch -h -a -d '2099-01-02 03:04:05.987654321' {} +
}
stage "$tmp/tree-root"               # root's, three entries others'
stage "$tmp/tree-65532" 65532:65532
# Root's tree again, readable by all, as an application's files in an image
# are: any user may copy it.
stage "$tmp/tree-app"
chmod -R o+rX "$tmp/tree-app"

# run_in_root NAME TREE DST USERSPEC GROUPS ARG...: runs `/treecopy ARG...`
# in a fresh root with TREE at /src (read-only) and DST at /dst, as USERSPEC
# (root, or UID:GID) with the supplementary GROUPS (a list, or empty).
# Leaves NAME.{out,err,rc} and NAME.root, what the new root held.
inner='
tree=$1 dst=$2 bin=$3 root=$4 res=$5 chroot=$6 user=$7 groups=$8; shift 8
mount -t tmpfs -o mode=0755 treecopy-test-root "$root"
mkdir "$root/src" "$root/dst"
cp "$bin" "$root/treecopy"
mount --bind "$tree" "$root/src"
mount -o remount,bind,ro "$root/src"
mount --bind "$dst" "$root/dst"
(cd "$root" && find . -xdev | sort) >"$res.root"
umask 022
rc=0
env -i "$chroot" $user $groups "$root" /treecopy "$@" >"$res.out" 2>"$res.err" </dev/null || rc=$?
echo "$rc" >"$res.rc"
'
run_in_root() {
    local name=$1 tree=$2 dst=$3 user=$4 groups=$5; shift 5
    mkdir "$tmp/$name.newroot"
    if [[ $user == root ]]; then user=""; else user="--userspec=$user"; fi
    if [[ -n $groups ]]; then groups="--groups=$groups"; fi
    unshare --mount --propagation private sh -e -c "$inner" sh \
        "$tree" "$dst" "$bin" "$tmp/$name.newroot" "$tmp/$name" "$(command -v chroot)" "$user" "$groups" "$@"
    echo "-- $name: treecopy $* (exit $(cat "$tmp/$name.rc"))"
    sed 's/^/    1| /' "$tmp/$name.out"
    sed 's/^/    2| /' "$tmp/$name.err"
}

# check_exit NAME RC: the run's exit status.
check_exit() {
    local got
    got=$(cat "$tmp/$1.rc")
    [[ $got == "$2" ]] || bad "$1: exit status $got, expected $2"
}

# check_quiet NAME: nothing on either output.
check_quiet() {
    [[ ! -s $tmp/$1.out ]] || bad "$1: wrote to standard output"
    [[ ! -s $tmp/$1.err ]] || bad "$1: wrote to standard error"
}

# check_copy NAME SRC DST [OPTION...]: DST is an archive copy of SRC, every
# attribute kept (see compare_tree.py --archive for the options).
check_copy() {
    local name=$1 src=$2 dst=$3 diffs; shift 3
    if ! diffs=$(python3 "$here/compare_tree.py" --archive "$@" "$src" "$dst"); then
        bad "$name: the copy differs:"; sed 's/^/    /' <<<"$diffs"
    fi
}

expected_root='.
./dst
./src
./treecopy'

# 1. As root, a tree with several owners, into an existing folder of root's:
#    the folder takes the source's mode, owner and times. The same command
#    again over the finished copy leaves the same tree, and its --json
#    report says all went well.
mkdir "$tmp/as-root.dst"
run_in_root as-root "$tmp/tree-root" "$tmp/as-root.dst" root "" -a /src/. /dst/
[[ $(cat "$tmp/as-root.root") == "$expected_root" ]] || bad "the new root held more: $(cat "$tmp/as-root.root")"
check_exit as-root 0
check_quiet as-root
check_copy as-root "$tmp/tree-root" "$tmp/as-root.dst"
run_in_root as-root-again "$tmp/tree-root" "$tmp/as-root.dst" root "" -a --json /src/. /dst/
check_exit as-root-again 0
[[ ! -s $tmp/as-root-again.err ]] || bad "as-root-again: wrote to standard error"
if ! python3 -c 'import json, sys; r = json.load(open(sys.argv[1])); sys.exit(0 if r["ok"] is True and r["errors"] == [] else 1)' \
        "$tmp/as-root-again.out" 2>/dev/null; then
    bad "as-root-again: --json did not report ok with no errors"
fi
check_copy as-root-again "$tmp/tree-root" "$tmp/as-root.dst"

# 2. As 65532 with no supplementary groups, on a tree that user owns, into
#    a folder of its own: everything is kept, owners too.
mkdir "$tmp/as-65532.dst"
chown 65532:65532 "$tmp/as-65532.dst"
run_in_root as-65532 "$tmp/tree-65532" "$tmp/as-65532.dst" 65532:65532 "" -a /src/. /dst/
check_exit as-65532 0
check_quiet as-65532
check_copy as-65532 "$tmp/tree-65532" "$tmp/as-65532.dst"

# 3. A volume as a cluster gives it to a pod with fsGroup 2000: root:2000,
#    setgid and writable by all. 65532, in group 2000, copies root's tree
#    into it: owners it may not give are silently left, so every entry is
#    65532:2000 (the group from the setgid folder). All else is kept; the
#    folders made keep the setgid bit they inherit, as with cp -a, so that
#    what is made in them later takes the volume's group. The volume's own
#    folder cannot take the source's mode and times: a warning, not a
#    failure, and the folder stays as it was.
mkdir "$tmp/volume.dst"
chown 0:2000 "$tmp/volume.dst"
chmod 2777 "$tmp/volume.dst"
run_in_root volume "$tmp/tree-app" "$tmp/volume.dst" 65532:65532 2000 -a /src/. /dst/
check_exit volume 0
[[ ! -s $tmp/volume.out ]] || bad "volume: wrote to standard output"
if [[ ! -s $tmp/volume.err ]] || grep -qv '^treecopy: warning: ' "$tmp/volume.err"; then
    bad "volume: standard error is not one or more warnings"
fi
got=$(stat -c '%a %u:%g' "$tmp/volume.dst")
[[ $got == "2777 0:2000" ]] || bad "volume: the volume's folder is now $got, expected 2777 0:2000"
check_copy volume "$tmp/tree-app" "$tmp/volume.dst" --owner 65532:2000 --contents --setgid-dirs

if [[ $fail -ne 0 ]]; then echo "treecopy_static_chroot: FAILED"; exit 1; fi
echo "treecopy_static_chroot: all checks passed"
