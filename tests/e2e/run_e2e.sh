#!/usr/bin/env bash
# End-to-end tests for kelvarin-init.
#
#   tests/e2e/run_e2e.sh <path-to-kelvarin-init>
#
# Every case runs the real binary in its own private mount namespace: tmpfs is
# mounted over /opt and /mnt first (under sh -e, so nothing can be created on
# the host if a mount fails), then /opt/kelvarin is bind-mounted from a fixture
# directory under /var/tmp (the host's disk) and /mnt/init is a directory on the
# /mnt tmpfs. So every copy also crosses a filesystem boundary.
#
# Exit status: 0 all cases passed, 1 some case failed, 2 usage error,
# 77 skipped (not root, or no mount namespaces here).
set -u
export LC_ALL=C

S=/opt/kelvarin
D=/mnt/init
START="Copying files from $S to $D"
NOT_SET="ZNV_KELVARIN_TARGET environment variable is not set"
# Go-style durations: 0s, 999ns, 1.5µs, 12.345678ms, 1.5s, 2m3.004s (no trailing zeros).
NUM='[0-9]+(\.[0-9]*[1-9])?'
DUR="(0s|${NUM}(ns|µs|ms|s)|([0-9]+h)?([0-9]+m)?${NUM}s)"

CASES=(env_errors unknown_targets server_copy docs_tree error_paths rerun large_files)

# ---------------------------------------------------------------------------
# Helpers used inside the namespace. A case records problems with fail and
# ends with report; a failing fixture command aborts the case (set -e + ERR trap).

fail() { FAILS+=("${LABEL:+[$LABEL] }$*"); }

report() {
    if ((${#FAILS[@]} == 0)); then
        echo "ok $CASE"
    else
        local f
        for f in "${FAILS[@]}"; do printf 'FAIL %s: %s\n' "$CASE" "$f"; done
        exit 1
    fi
}

# run_init [NAME=VALUE]... [-- ARG...]: runs the binary with only PATH and the
# given variables; sets RC, leaves stdout in $T/out and requires empty stderr.
run_init() {
    local envs=(PATH=/usr/sbin:/usr/bin:/sbin:/bin)
    while (($#)) && [[ $1 != -- ]]; do envs+=("$1"); shift; done
    (($#)) && shift
    RC=0
    timeout -k 5 60 env -i "${envs[@]}" "$BIN" "$@" >"$T/out" 2>"$T/err" </dev/null || RC=$?
    [[ ! -s $T/err ]] || fail "stderr not empty: $(head -c 400 "$T/err" | cat -v)"
    ((RC != 124 && RC != 137)) || fail "timed out after 60s"
}

# expect_output RC [LINE]...: stdout must be exactly these lines, exit status RC.
expect_output() {
    local rc=$1; shift
    if (($#)); then printf '%s\n' "$@" >"$T/exp"; else : >"$T/exp"; fi
    cmp -s "$T/exp" "$T/out" ||
        fail "output differs (- want, + got):"$'\n'"$(diff -u <(cat -v "$T/exp") <(cat -v "$T/out") | tail -n +3)"
    [[ $RC == "$rc" ]] || fail "exit status $RC, want $rc"
}

expect_success() {
    local l=()
    mapfile -t l <"$T/out"
    if ! { ((${#l[@]} == 4)) && [[ -z $(tail -c 1 "$T/out") ]] &&
           [[ ${l[0]} == "$START" && ${l[2]} == "Copy operation completed." ]] &&
           [[ ${l[1]} =~ ^Copy\ operation\ took\ ${DUR}$ && ${l[3]} =~ ^Program\ took\ ${DUR}$ ]]; }; then
        fail "success output malformed:"$'\n'"$(cat -v "$T/out")"
    fi
    [[ $RC == 0 ]] || fail "exit status $RC, want 0"
}

# stamp DIR: nanosecond times on every entry (13 different ones, spread over
# neighbouring entries). atimes lie in the future so that reading an entry
# (relatime) leaves them alone. Call it after the last entry is created.
stamp() {
    local all=() group=() i k
    mapfile -d '' all < <(find "$1" -print0)
    for k in $(seq 0 12); do
        group=()
        for ((i = k; i < ${#all[@]}; i += 13)); do group+=("${all[i]}"); done
        ((${#group[@]})) || continue
        touch -h -m -d "@$((1600000000 + k * 86411)).$(printf %09d $(((k * 123456791 + 7) % 1000000000)))" -- "${group[@]}"
        touch -h -a -d "@$((4000000000 + k * 3607)).$(printf %09d $(((k * 987654323 + 3) % 1000000000)))" -- "${group[@]}"
    done
}

# snapshot PATH: "name|type|mode|uid|gid|size|mtime|atime" for PATH and all
# below it, names relative to PATH's parent. Taken before a run, because the
# copy's reads may move atimes of entries that were not stamped.
snapshot() {
    (cd "$(dirname "$1")" && find "$(basename "$1")" -print0 | sort -z |
        xargs -0 stat -c '%n|%F|%a|%u|%g|%s|%.9Y|%.9X' --)
}

# normalize src|dst: turns a source snapshot into what the copy must look like,
# and drops from both what is not preserved (directory sizes, pipe times).
normalize() {
    awk -F'|' -v OFS='|' -v side="$1" -v um="$(umask)" '
    function oct(s,  v, i) { v = 0; for (i = 1; i <= length(s); i++) v = v * 8 + substr(s, i, 1); return v }
    function band_not(a, b,  r, bit) {   # a & ~b for 12-bit modes
        r = 0
        for (bit = 2048; bit >= 1; bit /= 2) { if (a >= bit) { a -= bit; if (b < bit) r += bit } if (b >= bit) b -= bit }
        return r
    }
    function up(t,  a, s, n) {           # round a timestamp up to the microsecond
        split(t, a, "."); s = a[1] + 0; n = int((a[2] + 999) / 1000) * 1000
        if (n >= 1000000000) { s++; n -= 1000000000 }
        return sprintf("%.0f.%09d", s, n)
    }
    {
        if ($2 == "regular empty file") $2 = "regular file"
        if ($2 == "directory") $6 = "-"
        if (side == "src") {
            if ($2 ~ /special file$/) next
            if ($2 == "symbolic link") { $4 = 0; $5 = 0; $7 = up($7); $8 = up($8) }
            if ($2 == "fifo") { $3 = sprintf("%o", band_not(oct($3) % 512, oct(um))); $4 = 0; $5 = 0 }
        }
        if ($2 == "fifo") { $7 = "-"; $8 = "-" }
        print
    }'
}

# compare_tree SNAPSHOT DEST [IGNORE-ERE]: metadata listing, link texts and
# file contents of DEST against the source the snapshot was taken from.
compare_tree() {
    local snap=$1 dst=$2 ignore=${3:-^$} src name
    src=$S/${dst#"$D"/}
    normalize src <"$snap" >"$T/want"
    snapshot "$dst" | grep -Ev -- "$ignore" | normalize dst >"$T/got"
    cmp -s "$T/want" "$T/got" ||
        fail "copied tree differs (- want, + got; name|type|mode|uid|gid|size|mtime|atime):"$'\n'"$(diff -u "$T/want" "$T/got" | tail -n +3 | head -40)"
    local sp=${src%/*} dp=${dst%/*} bad=()
    while IFS= read -r -d '' name; do
        if [[ -L $sp/$name ]]; then
            [[ -L $dp/$name && $(readlink -- "$sp/$name") == "$(readlink -- "$dp/$name")" ]] ||
                bad+=("link $name: text '$(readlink -- "$dp/$name")', want '$(readlink -- "$sp/$name")'")
        elif [[ -f $sp/$name ]]; then
            cmp -s -- "$sp/$name" "$dp/$name" || bad+=("contents of $name differ")
        fi
    done < <(cd "$sp" && find "${src##*/}" \( -type f -o -type l \) -print0)
    ((${#bad[@]} == 0)) || fail "${#bad[@]} entries differ: $(printf '%s; ' "${bad[@]:0:5}")"
}

# check_attrs PATH "MODE UID GID" (as stat %a %u %g)
check_attrs() {
    local got
    got=$(stat -c '%a %u %g' -- "$1" 2>&1) || true
    [[ $got == "$2" ]] || fail "$1: mode/uid/gid '$got', want '$2'"
}

dest_empty() {
    [[ -z $(ls -A "$D") ]] || fail "$D not empty: $(ls -A "$D" | tr '\n' ' ')"
}

reset() {
    rm -rf "${S:?}/bin" "$S/docs"
    find "$D" -mindepth 1 -delete
}

fixture_small() {
    mkdir -p "$S/bin" "$S/docs/kelvarin/sub"
    printf '#!/bin/sh\necho kelvarin\n' >"$S/bin/kelvarin-server"
    chmod 0755 "$S/bin/kelvarin-server"
    printf 'alpha\n' >"$S/docs/kelvarin/a"
    printf 'beta\n' >"$S/docs/kelvarin/sub/b"
    stamp "$S"
}

# ---------------------------------------------------------------------------
# Cases

case_env_errors() {
    fixture_small
    local row envs
    for row in unset empty unset-with-args; do
        LABEL=$row
        case $row in
            unset)           run_init ;;
            empty)           run_init ZNV_KELVARIN_TARGET= ;;
            unset-with-args) run_init -- kelvarin kelvarin-docs ;;
        esac
        expect_output 1 "$NOT_SET"
        dest_empty
    done
}

case_unknown_targets() {
    fixture_small
    local long label v
    long=$(printf 'k%.0s' {1..5000})
    local -A values=(
        [upper]=KELVARIN [trailing-blank]='kelvarin ' [leading-blank]=' kelvarin'
        [docs]=docs [file-name]=kelvarin-server [trailing-slash]=kelvarin-docs/
        [non-utf8]=$'\xff\xfe' [newline]=$'kelvarin\n' [format-chars]='%s%n%x%%'
        [5000-bytes]=$long
    )
    for label in "${!values[@]}"; do
        LABEL=$label v=${values[$label]}
        run_init "ZNV_KELVARIN_TARGET=$v"
        expect_output 1 "unknown kelvarin target: $v (valid: kelvarin, kelvarin-docs)"
        dest_empty
    done
}

# Target kelvarin: the one file, exactly; its parent created from the umask.
case_server_copy() {
    mkdir -p "$S/bin" "$S/docs/kelvarin"
    { printf '#!/bin/sh\nexec sleep 1\n'; head -c 70000 /dev/urandom; } >"$S/bin/kelvarin-server"
    chown 1234:2345 "$S/bin/kelvarin-server" "$S/bin"
    chmod 06755 "$S/bin/kelvarin-server"
    chmod 0700 "$S/bin"
    stamp "$S"
    touch -m -d @1600000000.123456789 "$S/bin/kelvarin-server"
    touch -a -d @4000000000.000000001 "$S/bin/kelvarin-server"
    local row mask bindir args
    for row in "022 755" "027 750 kelvarin-docs --help"; do
        read -r mask bindir args <<<"$row"
        LABEL="umask $mask${args:+, args $args}"
        find "$D" -mindepth 1 -delete
        snapshot "$S/bin/kelvarin-server" >"$T/snap"
        umask "$mask"
        # shellcheck disable=SC2086
        run_init ZNV_KELVARIN_TARGET=kelvarin -- $args
        expect_success
        compare_tree "$T/snap" "$D/bin/kelvarin-server"
        check_attrs "$D/bin" "$bindir 0 0"
        umask 022
        [[ $(ls -A "$D") == bin && $(ls -A "$D/bin") == kelvarin-server ]] ||
            fail "unexpected entries under $D: $(cd "$D" && find . | tr '\n' ' ')"
    done
}

# Target kelvarin-docs on a tree with every kind of entry and odd modes/owners.
case_docs_tree() {
    local d=$S/docs/kelvarin
    mkdir -p "$d"/{private,ro/inner,shared,sticky,empty,deep/a/b/c}
    printf 'read only\n' >"$d/readme"
    printf 'secret\n' >"$d/private/key"
    printf '#!/bin/sh\necho tool\n' >"$d/suid-tool"
    printf 'sgid\n' >"$d/shared/sgid-tool"
    printf 'data\n' >"$d/ro/inner/data"
    head -c 10000 /dev/urandom >"$d/deep/a/b/c/blob"
    : >"$d/empty-file"
    ln -s ro/inner/data "$d/rel"
    ln -s "$d/readme" "$d/abs"
    ln -s ../../nowhere/missing "$d/deep/dangling"
    ln -s .. "$d/shared/up"
    mkfifo "$d/sticky/pipe"
    mknod "$d/null" c 1 3
    mknod "$d/loop" b 7 0
    chown 1234:2345 "$d/private" "$d/private/key" "$d/suid-tool" "$d/shared" "$d/shared/sgid-tool" \
        "$d/sticky/pipe" "$S/docs"
    chown -h 1234:2345 "$d/rel"
    chmod 0444 "$d/readme"
    chmod 0600 "$d/private/key"
    chmod 04755 "$d/suid-tool"
    chmod 02755 "$d/shared/sgid-tool"
    chmod 0640 "$d/empty-file"
    chmod 01766 "$d/sticky/pipe"
    chmod 0700 "$d/private" "$S/docs"
    chmod 0555 "$d/ro/inner" "$d/ro"
    chmod 02775 "$d/shared"
    chmod 01777 "$d/sticky"
    chmod 0750 "$d/empty"
    chmod 0711 "$d/deep"
    chmod 0751 "$d"
    stamp "$S/docs"
    # link times that need rounding up, one with a carry into the seconds
    touch -h -m -d @1600000000.123456789 "$d/rel"
    touch -h -a -d @4100000000.999999999 "$d/rel"
    touch -h -m -d @1600000000.123456000 "$d/abs"
    touch -h -a -d @4100000000.000000001 "$d/abs"
    snapshot "$d" >"$T/snap"

    run_init ZNV_KELVARIN_TARGET=kelvarin-docs
    expect_success
    compare_tree "$T/snap" "$D/docs/kelvarin"
    check_attrs "$D/docs" "755 0 0"
    local got
    got=$(stat -c '%.9Y %.9X' "$D/docs/kelvarin/rel" "$D/docs/kelvarin/abs" 2>&1 | tr '\n' ' ')
    [[ $got == "1600000000.123457000 4100000001.000000000 1600000000.123456000 4100000000.000001000 " ]] ||
        fail "link times (mtime atime of rel, abs): $got"
    [[ ! -e $D/bin ]] || fail "$D/bin created for kelvarin-docs"
}

case_error_paths() {
    local row
    for row in missing-server missing-docs bin-is-file docs-is-file socket; do
        LABEL=$row
        reset
        case $row in
            missing-server)
                mkdir "$S/bin"
                run_init ZNV_KELVARIN_TARGET=kelvarin
                expect_output 1 "$START" "error copying $S/bin/kelvarin-server: lstat $S/bin/kelvarin-server: no such file or directory"
                ;;
            missing-docs)
                run_init ZNV_KELVARIN_TARGET=kelvarin-docs
                expect_output 1 "$START" "error copying $S/docs/kelvarin: lstat $S/docs/kelvarin: no such file or directory"
                ;;
            bin-is-file)
                fixture_small
                printf 'keep\n' >"$D/bin"
                run_init ZNV_KELVARIN_TARGET=kelvarin
                expect_output 1 "$START" "error copying $S/bin/kelvarin-server: mkdir $D/bin: not a directory"
                [[ -f $D/bin && $(cat "$D/bin") == keep ]] || fail "$D/bin was changed"
                ;;
            docs-is-file)
                fixture_small
                printf 'keep\n' >"$D/docs"
                run_init ZNV_KELVARIN_TARGET=kelvarin-docs
                # the status of the destination is taken first, and fails on the file
                expect_output 1 "$START" "error copying $S/docs/kelvarin: stat $D/docs/kelvarin: not a directory"
                [[ -f $D/docs && $(cat "$D/docs") == keep ]] || fail "$D/docs was changed"
                ;;
            socket)
                if ! command -v python3 >/dev/null; then
                    echo "SKIP $CASE [socket]: python3 not found"
                    continue
                fi
                fixture_small
                python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$S/docs/kelvarin/sub/ctl.sock"
                run_init ZNV_KELVARIN_TARGET=kelvarin-docs
                expect_output 1 "$START" "error copying $S/docs/kelvarin: open $S/docs/kelvarin/sub/ctl.sock: no such device or address"
                # what was created before the failure stays
                [[ -d $D/docs/kelvarin/sub ]] || fail "$D/docs/kelvarin/sub missing after the failure"
                ;;
        esac
    done
}

# A second run into a destination that already holds a copy.
case_rerun() {
    local row d=$S/docs/kelvarin ino
    for row in server docs link fifo; do
        LABEL=$row
        reset
        fixture_small
        case $row in
            server)
                printf '#!/bin/sh\n# a long first version of the server script\necho one\n' >"$S/bin/kelvarin-server"
                run_init ZNV_KELVARIN_TARGET=kelvarin
                expect_success
                ino=$(stat -c %i "$D/bin/kelvarin-server" 2>&1) || true
                printf '#!/bin/sh\n' >"$S/bin/kelvarin-server"   # shorter: the copy must be truncated
                chown 1234:2345 "$S/bin/kelvarin-server"
                chmod 0750 "$S/bin/kelvarin-server"
                stamp "$S/bin"
                snapshot "$S/bin/kelvarin-server" >"$T/snap"
                run_init ZNV_KELVARIN_TARGET=kelvarin
                expect_success
                compare_tree "$T/snap" "$D/bin/kelvarin-server"
                [[ $(stat -c %i "$D/bin/kelvarin-server") == "$ino" ]] || fail "file replaced, not rewritten in place"
                ;;
            docs)
                printf 'first version, longer than the second\n' >"$d/a"
                stamp "$d"
                run_init ZNV_KELVARIN_TARGET=kelvarin-docs
                expect_success
                ino=$(stat -c %i "$D/docs/kelvarin/a" 2>&1) || true
                printf 'only in the copy\n' >"$D/docs/kelvarin/sub/extra"
                printf 'second\n' >"$d/a"
                chown 1234:2345 "$d/a"
                chmod 0604 "$d/a"
                printf 'new\n' >"$d/sub/c"
                chmod 0701 "$d/sub"
                stamp "$d"
                snapshot "$d" >"$T/snap"
                run_init ZNV_KELVARIN_TARGET=kelvarin-docs
                expect_success
                compare_tree "$T/snap" "$D/docs/kelvarin" '^kelvarin/sub/extra\|'
                [[ $(stat -c %i "$D/docs/kelvarin/a") == "$ino" ]] || fail "file replaced, not rewritten in place"
                [[ -f $D/docs/kelvarin/sub/extra ]] || fail "file only in the destination was removed"
                ;;
            link)
                ln -s ../target "$d/sub/lnk"
                run_init ZNV_KELVARIN_TARGET=kelvarin-docs
                expect_success
                run_init ZNV_KELVARIN_TARGET=kelvarin-docs
                expect_output 1 "$START" "error copying $d: symlink ../target $D/docs/kelvarin/sub/lnk: file exists"
                [[ -f $D/docs/kelvarin/a && -L $D/docs/kelvarin/sub/lnk ]] || fail "earlier copy damaged"
                ;;
            fifo)
                mkfifo "$d/sub/pipe"
                run_init ZNV_KELVARIN_TARGET=kelvarin-docs
                expect_success
                run_init ZNV_KELVARIN_TARGET=kelvarin-docs
                expect_output 1 "$START" "error copying $d: file exists"
                [[ -f $D/docs/kelvarin/a && -p $D/docs/kelvarin/sub/pipe ]] || fail "earlier copy damaged"
                ;;
        esac
    done
}

# Large, empty, odd-sized and sparse files and a wide tree, from the host's
# disk onto tmpfs.
case_large_files() {
    local d=$S/docs/kelvarin
    mkdir -p "$d"
    head -c $((5 * 1024 * 1024 + 3)) /dev/urandom >"$d/big"
    head -c 131073 /dev/urandom >"$d/odd"
    printf x >"$d/one"
    : >"$d/empty"
    truncate -s 3M "$d/sparse"
    printf 'tail after a hole' >>"$d/sparse"
    # a wide tree: directory times and modes must still be set after all of
    # their entries, however the copy spreads the work
    local i j
    for i in $(seq -w 1 20); do
        mkdir -p "$d/wide/d$i/inner"
        for j in $(seq -w 1 20); do printf '%s/%s\n' "$i" "$j" >"$d/wide/d$i/f$j"; done
        printf 'x\n' >"$d/wide/d$i/inner/leaf"
        chmod 0555 "$d/wide/d$i/inner"
    done
    stamp "$d"
    snapshot "$d" >"$T/snap"
    local fs_src fs_dst
    fs_src=$(stat -f -c %T "$d")
    fs_dst=$(stat -f -c %T "$D")
    [[ $fs_src != "$fs_dst" ]] || echo "note $CASE: source and destination are both $fs_src"
    run_init ZNV_KELVARIN_TARGET=kelvarin-docs
    expect_success
    compare_tree "$T/snap" "$D/docs/kelvarin"
}

# ---------------------------------------------------------------------------
# Inside the namespace: bash run_e2e.sh --in-namespace CASE BIN WORKDIR SRCDIR

in_namespace() {
    CASE=$1 BIN=$2 T=$3
    FAILS=() LABEL=
    # never go on unless /opt and /mnt are this namespace's own tmpfs mounts
    if [[ $(stat -f -c %T /opt) != tmpfs || $(stat -f -c %T "$D") != tmpfs || ! $S -ef $4 ]]; then
        echo "FAIL $CASE: namespace mounts are not in place"
        exit 1
    fi
    umask 022
    set -eE
    trap 'if ((BASH_SUBSHELL == 0)); then echo "FAIL $CASE: command failed (line $LINENO): $BASH_COMMAND"; fi' ERR
    "case_$CASE"
    trap - ERR
    report
}

# Runs under sh -e: the tmpfs mounts come before anything is created.
PROLOGUE='
mount -t tmpfs -o mode=0755 kelvarin-e2e-opt /opt
mount -t tmpfs -o mode=0755 kelvarin-e2e-mnt /mnt
mkdir /opt/kelvarin /mnt/init
mount --bind "$1" /opt/kelvarin
umask 022
exec bash "$2" --in-namespace "$3" "$4" "$5" "$1"
'

skip() { echo "SKIP: $*"; echo "SKIP: kelvarin-init end-to-end tests were NOT run"; exit 77; }

main() {
    if (($# != 1)); then echo "usage: $0 <path-to-kelvarin-init>" >&2; exit 2; fi
    local bin self probe c out rc passed=0 failed=0 p existed=()
    bin=$(realpath -e -- "$1" 2>/dev/null) && [[ -x $bin && -f $bin ]] ||
        { echo "FAIL: $1 is not an executable file"; exit 1; }
    self=$(realpath -e -- "${BASH_SOURCE[0]}")

    [[ $(id -u) == 0 ]] || skip "needs root (mount namespaces, chown, mknod)"
    command -v unshare >/dev/null || skip "unshare not found"
    stat -c %.9Y / >/dev/null 2>&1 || skip "stat does not support %.9Y (coreutils too old)"
    probe=$(unshare --mount --propagation private sh -e -c \
        'mount -t tmpfs kelvarin-e2e-probe /opt; mount -t tmpfs kelvarin-e2e-probe /mnt' 2>&1) ||
        skip "cannot mount tmpfs in a private mount namespace: $probe"

    for p in "$bin" "$self"; do
        case "$p" in /opt/*|/mnt/*) skip "$p lies under /opt or /mnt, which the tests hide" ;; esac
    done
    for p in $S $D; do if [[ -e $p || -L $p ]]; then existed+=("$p"); fi; done

    work=$(mktemp -d /var/tmp/kelvarin-e2e.XXXXXX) || { echo "FAIL: mktemp"; exit 1; }
    trap 'rm -rf "$work"' EXIT

    for c in "${CASES[@]}"; do
        mkdir -p "$work/$c/src"
        rc=0
        out=$(unshare --mount --propagation private sh -e -c "$PROLOGUE" sh \
            "$work/$c/src" "$self" "$c" "$bin" "$work/$c" 2>&1) || rc=$?
        [[ -z $out ]] || printf '%s\n' "$out"
        if ((rc == 0)) && [[ $out == *"ok $c"* ]]; then
            passed=$((passed + 1))
        else
            [[ $out == *"FAIL $c"* ]] || echo "FAIL $c: exited with status $rc"
            failed=$((failed + 1))
        fi
    done

    for p in $S $D; do
        if [[ -e $p || -L $p ]] && [[ " ${existed[*]} " != *" $p "* ]]; then
            echo "FAIL host: $p exists on the host after the tests"
            failed=$((failed + 1))
        fi
    done
    echo "${passed} passed, ${failed} failed"
    ((failed == 0))
}

if [[ ${1-} == --in-namespace ]]; then
    shift
    in_namespace "$@"
else
    main "$@"
fi
