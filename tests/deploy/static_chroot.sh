#!/usr/bin/env bash
# The static kelvarin-init in a root that holds nothing but itself,
# /opt/kelvarin and /mnt/init: no libc, no loader, no /etc, no /proc.
#
# Usage: tests/deploy/static_chroot.sh BINARY
#
# Every run happens in a private mount namespace under sh -e: tmpfs goes over
# /opt and /mnt first, then a fresh tmpfs becomes the new root, and the staged
# sample tree (read-only) and a destination folder are bound into it. The
# host's /opt and /mnt are never written. Needs root; exits 77 without it.
set -euo pipefail

bin=$(realpath "${1:?usage: static_chroot.sh BINARY}")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
max_size=1258291   # 1.2 MiB

skip() { echo "SKIPPED: $*"; exit 77; }
fail=0
bad() { echo "FAIL: $*"; fail=1; }

[[ $(id -u) -eq 0 ]] || skip "needs root (mount namespaces, chroot, file owners)"
for c in unshare chroot mount python3 readelf; do
    command -v "$c" >/dev/null || skip "$c is not installed"
done
unshare --mount --propagation private true 2>/dev/null || skip "no mount namespaces here"

# --- the binary: no loader, no shared libraries, within the size goal ---
size=$(stat -c %s "$bin")
echo "kelvarin-init: $size bytes"
(( size <= max_size )) || bad "binary is $size bytes, more than 1.2 MiB ($max_size)"
if readelf -lW "$bin" | grep -q 'INTERP'; then bad "binary asks for a program interpreter"; fi
if readelf -dW "$bin" | grep -q '(NEEDED)'; then bad "binary needs shared libraries: $(readelf -dW "$bin" | grep NEEDED)"; fi

# uid 65532 runs the launcher on these fixtures, whatever mask the caller has.
umask 022
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kelvarin-chroot.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
case "$tmp/" in /opt/*|/mnt/*) echo "temporary folder $tmp would be hidden by the namespace mounts"; exit 1 ;; esac

"$repo/packaging/stage-sample-tree" "$tmp/tree-root"            # root's, two entries others'
"$repo/packaging/stage-sample-tree" "$tmp/tree-65532" 65532:65532

# run_in_root NAME TREE USERSPEC TARGET...: runs each target in turn into one
# fresh destination ($tmp/NAME.dst), leaving NAME.<target>.{out,err,rc} and
# NAME.root (a list of what the new root held, as seen from inside the namespace).
inner='
tree=$1 dst=$2 bin=$3 root=$4 user=$5 res=$6 chroot=$7; shift 7
mount -t tmpfs -o mode=0755 kelvarin-test-opt /opt
mount -t tmpfs -o mode=0755 kelvarin-test-mnt /mnt
mount -t tmpfs -o mode=0755 kelvarin-test-root "$root"
mkdir "$root/opt" "$root/opt/kelvarin" "$root/mnt" "$root/mnt/init"
cp "$bin" "$root/kelvarin-init"
mount --bind "$tree" "$root/opt/kelvarin"
mount -o remount,bind,ro "$root/opt/kelvarin"
mount --bind "$dst" "$root/mnt/init"
(cd "$root" && find . -xdev | sort) >"$res.root"
umask 022
for target in "$@"; do
    rc=0
    env -i ZNV_KELVARIN_TARGET="$target" "$chroot" $user "$root" /kelvarin-init \
        >"$res.$target.out" 2>"$res.$target.err" </dev/null || rc=$?
    echo "$rc" >"$res.$target.rc"
done
'
run_in_root() {
    local name=$1 tree=$2 user=$3; shift 3
    mkdir "$tmp/$name.dst" "$tmp/$name.newroot"
    if [[ $user != root ]]; then chown "$user" "$tmp/$name.dst"; user="--userspec=$user"; else user=""; fi
    unshare --mount --propagation private sh -e -c "$inner" sh \
        "$tree" "$tmp/$name.dst" "$bin" "$tmp/$name.newroot" "$user" "$tmp/$name" "$(command -v chroot)" "$@"
}

dur='[0-9][0-9.]*(ns|µs|ms|s|m[0-9.]+s|h[0-9]+m[0-9.]+s)'
success=("Copying files from /opt/kelvarin to /mnt/init" "Copy operation took $dur"
         "Copy operation completed\." "Program took $dur")

# check_run NAME TARGET RC LINE-REGEX...: exit status, empty standard error,
# and exactly these lines on standard output.
check_run() {
    local name=$1 target=$2 rc=$3 res="$tmp/$1.$2"; shift 3
    local got_rc lines=() i ok=1
    got_rc=$(cat "$res.rc")
    mapfile -t lines <"$res.out"
    echo "-- $name, ZNV_KELVARIN_TARGET=$target: exit $got_rc"
    sed 's/^/    | /' "$res.out"
    [[ $got_rc == "$rc" ]] || bad "$name/$target: exit status $got_rc, expected $rc"
    [[ ! -s $res.err ]] || bad "$name/$target: wrote to standard error: $(cat "$res.err")"
    [[ ${#lines[@]} -eq $# ]] || ok=0
    for ((i = 0; ok && i < $#; i++)); do
        local re="^${*:i+1:1}\$"
        [[ ${lines[i]} =~ $re ]] || ok=0
    done
    [[ $ok -eq 1 ]] || bad "$name/$target: output is not the expected $# lines"
}

# check_parent DIR MODE UID:GID: a folder made above the copied path.
check_parent() {
    local got
    got=$(stat -c '%a %u:%g' "$1" 2>&1) || true
    [[ $got == "$2 $3" ]] || bad "$1: made parent is $got, expected $2 $3"
}

# check_tree NAME TREE UID GID: the destination holds exactly both targets.
check_tree() {
    local name=$1 tree=$2 uid=$3 gid=$4 dst="$tmp/$1.dst" top
    top=$(cd "$dst" && ls -A | sort | tr '\n' ' ')
    [[ $top == "bin docs " ]] || bad "$name: destination holds: $top"
    check_parent "$dst/bin" 755 "$uid:$gid"
    check_parent "$dst/docs" 755 "$uid:$gid"
    [[ $(ls -A "$dst/bin") == kelvarin-server ]] || bad "$name: bin holds: $(ls -A "$dst/bin")"
    [[ $(ls -A "$dst/docs") == kelvarin ]] || bad "$name: docs holds: $(ls -A "$dst/docs")"
    local diffs
    for p in bin/kelvarin-server docs/kelvarin; do
        if ! diffs=$(python3 "$here/compare_tree.py" --uid "$uid" --gid "$gid" --umask 022 "$tree/$p" "$dst/$p"); then
            bad "$name: $p differs from the source:"; sed 's/^/    /' <<<"$diffs"
        fi
    done
}

expected_root='.
./kelvarin-init
./mnt
./mnt/init
./opt
./opt/kelvarin'

# 1. As root, both targets, a tree with several owners.
run_in_root as-root "$tmp/tree-root" root kelvarin kelvarin-docs
[[ $(cat "$tmp/as-root.root") == "$expected_root" ]] || bad "the new root held more: $(cat "$tmp/as-root.root")"
check_run as-root kelvarin 0 "${success[@]}"
check_run as-root kelvarin-docs 0 "${success[@]}"
check_tree as-root "$tmp/tree-root" 0 0

# 2. As 65532 with no supplementary groups, on a tree that user owns.
run_in_root as-65532 "$tmp/tree-65532" 65532:65532 kelvarin kelvarin-docs
check_run as-65532 kelvarin 0 "${success[@]}"
check_run as-65532 kelvarin-docs 0 "${success[@]}"
check_tree as-65532 "$tmp/tree-65532" 65532 65532

# 3. As 65532 on root's tree: giving the copy root's owner is refused.
run_in_root denied "$tmp/tree-root" 65532:65532 kelvarin
check_run denied kelvarin 1 "Copying files from /opt/kelvarin to /mnt/init" \
    "error copying /opt/kelvarin/bin/kelvarin-server: chown /mnt/init/bin/kelvarin-server: operation not permitted"

if [[ $fail -ne 0 ]]; then echo "static_chroot: FAILED"; exit 1; fi
echo "static_chroot: all checks passed"
