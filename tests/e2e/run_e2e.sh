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
# Some rows run the binary as uid 65534 (setpriv), under a descriptor limit
# (prlimit) or under strace, which injects faults or holds the binary at one
# call while the row changes the tree. Without a working strace those rows
# print SKIP and the rest of their case still counts.
#
# Exit status: 0 all cases passed, 1 some case failed, 2 usage error,
# 77 skipped (not root, or no mount namespaces here).
set -u
export LC_ALL=C

S=/opt/kelvarin
D=/mnt/init
START="Copying files from $S to $D"
NOT_SET="ZNV_KELVARIN_TARGET environment variable is not set"
# The duration text: 0s, 999ns, 1.5µs, 12.345678ms, 1.5s, 2m3.004s (no trailing zeros).
NUM='[0-9]+(\.[0-9]*[1-9])?'
DUR="(0s|${NUM}(ns|µs|ms|s)|([0-9]+h)?([0-9]+m)?${NUM}s)"

CASES=(env_errors unknown_targets server_copy docs_tree error_paths rerun large_files failure_paths races fd_limit)

# run_init puts WRAP (a command such as strace, setpriv or prlimit with its
# arguments) before the binary, and gives the run RUN_TIMEOUT seconds.
WRAP=()
RUN_TIMEOUT=60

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
    timeout -k 5 "$RUN_TIMEOUT" env -i "${envs[@]}" "${WRAP[@]}" "$BIN" "$@" >"$T/out" 2>"$T/err" </dev/null || RC=$?
    [[ ! -s $T/err ]] || fail "stderr not empty: $(head -c 400 "$T/err" | cat -v)"
    ((RC != 124 && RC != 137)) || fail "timed out after ${RUN_TIMEOUT}s"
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

# Runs with a different launcher process around the binary.

run_init_as_nobody() {   # run_init as uid/gid 65534 without supplementary groups
    local WRAP=("$(command -v setpriv)" --reuid=65534 --regid=65534 --clear-groups)
    run_init "$@"
}

have_strace() {
    if [[ -z ${E2E_STRACE-} ]]; then
        E2E_STRACE=none
        local s
        if s=$(command -v strace) && "$s" -f -qq -o /dev/null true 2>/dev/null; then E2E_STRACE=$s; fi
    fi
    [[ $E2E_STRACE != none ]]
}

need_strace() {
    have_strace && return 0
    echo "SKIP $CASE [$LABEL]: strace is missing or cannot trace here"
    return 1
}

# Each family lists every form of its calls that the program may use: plain
# path, *at relative to a directory descriptor, and descriptor-based. The
# leading ? lets strace pass over names this architecture or strace version
# does not know.
declare -A CALLS=(
    [open]='?open,?openat,?openat2,?creat'
    [stat]='?stat,?lstat,?newfstatat,?fstatat64,?statx,?fstat'
    [mkdir]='?mkdir,?mkdirat'
    [chmod]='?chmod,?fchmod,?fchmodat,?fchmodat2'
    [chown]='?chown,?fchown,?fchownat,?lchown'
    [times]='?utimensat,?utimes,?futimesat,?utime'
    [read]='?read,?pread64,?readv,?preadv,?preadv2'
    [write]='?write,?pwrite64,?writev,?pwritev,?pwritev2'
    [copy]='copy_file_range'
    [close]='close'
    [getdents]='?getdents,?getdents64'
    [readlink]='?readlink,?readlinkat'
    [symlink]='?symlink,?symlinkat'
    [mknod]='?mknod,?mknodat'
)

# run_init_strace FAMILY ACTION PATH... -- [run_init ARG...]: run_init under
# strace -f (inside any WRAP the caller set), tampering (ACTION such as
# error=EIO:when=1 or delay_enter=1000000:when=1) with the calls of FAMILY
# that reach one of the PATHs. Only those calls are logged, to $T/strace. A run in which strace tampered with nothing fails
# the row: the fault never happened. Returns 1 when strace cannot be used.
#
# Choosing the calls: -P PATH matches a call naming PATH itself and a call on
# a descriptor that /proc shows as PATH (fchmod, read, close, getdents64,
# copy_file_range, utimensat(fd, NULL)), but not openat(dirfd, "name"): strace
# compares the name string as given, unresolved. So each PATH is given twice,
# also as its bare last element, which matches the descriptor-relative forms
# (a -P on the parent directory would match those too, but also every other
# entry of that directory and the directory's own open). Bare names are
# looked up by strace from the current directory, an empty one here. A PATH
# that is a link must dangle: strace resolves an existing link, adds where it
# leads to the set and says so on standard error.
# Counts in when= are per thread and per system call.
run_init_strace() {
    local family=$1 action=$2 filter=() calls
    shift 2
    need_strace || return 1
    while (($#)) && [[ $1 != -- ]]; do filter+=(-P "$1" -P "${1##*/}"); shift; done
    (($#)) && shift
    calls=${CALLS[$family]}
    rm -f "$T/strace"
    mkdir -p "$T/empty"
    # after a WRAP already in force (prlimit), which then also covers strace
    local WRAP=("${WRAP[@]}" "$E2E_STRACE" -f -qq -o "$T/strace" -e "trace=$calls" -e "inject=$calls:$action" "${filter[@]}")
    pushd "$T/empty" >/dev/null
    # LeakSanitizer cannot run under ptrace (it says so on stderr); the
    # variable means nothing to a build without it.
    run_init ASAN_OPTIONS=detect_leaks=0 "$@"
    popd >/dev/null
    grep -q '(INJECTED)\|(DELAYED)' "$T/strace" 2>/dev/null ||
        fail "strace tampered with no $family call ($action); the launcher's calls: $(head -c 300 "$T/strace" 2>/dev/null)"
}

# hold_then FUNCTION [ARG]...: in the background, waits until the launcher
# has entered the call that run_init_strace holds with delay_enter (strace
# logs a call's entry before the delay, and only held calls are logged), then
# runs FUNCTION, with its output in $T/seen. Collect it with end_hold.
hold_then() {
    rm -f "$T/strace" "$T/seen"
    (
        for ((i = 0; i < 500; i++)); do
            if [[ -s $T/strace ]]; then "$@" >"$T/seen" 2>&1; exit 0; fi
            sleep 0.02
        done
        echo "the launcher never reached the held call" >"$T/seen"
    ) &
    HOLDER=$!
}

end_hold() {
    wait "$HOLDER" || true
    ! grep -q 'never reached' "$T/seen" || fail "$(cat "$T/seen")"
}

# Changes made while the launcher is held.
swap_for_fifo() { rm -f -- "$1"; mkfifo -m 0644 -- "$1"; }
swap_for_link() { rm -rf -- "$2"; ln -s -- "$1" "$2"; }
swap_file() { rm -f -- "$1"; printf 'not a link\n' >"$1"; }
swap_dir() { rm -f -- "$1"; mkdir -- "$1"; printf 'inner\n' >"$1/inner"; }
swap_fifo() { rm -f -- "$1"; mkfifo -m 0644 -- "$1"; }
show_modes() { stat -c %a -- "$@" | tr '\n' ' '; }

# Mounts of one row, undone in reverse order by undo_mounts.
MOUNTED=()
mount_for_row() { mount "$@"; MOUNTED+=("${!#}"); }
undo_mounts() {
    local i
    for ((i = ${#MOUNTED[@]} - 1; i >= 0; i--)); do umount "${MOUNTED[i]}"; done
    MOUNTED=()
}

# Starts a row from empty /opt/kelvarin and /mnt/init, owned by root.
fresh_row() {
    undo_mounts
    find "$S" "$D" -mindepth 1 -delete
    chown 0:0 "$D"
    chmod 0755 "$D"
}

# source_on_dest_fs SIZE: puts the source tree and the destination on one
# tmpfs of SIZE, so that file bytes are copied inside the kernel.
source_on_dest_fs() {
    mkdir -p /mnt/same
    mount_for_row -t tmpfs -o "size=$1,mode=0755" kelvarin-e2e-same /mnt/same
    mkdir /mnt/same/src /mnt/same/init
    cp -a "$S/." /mnt/same/src/
    mount_for_row --bind /mnt/same/src "$S"
    mount_for_row --bind /mnt/same/init "$D"
}

# earlier_copy TARGET: a successful copy of TARGET that the failing run after
# it must leave intact (check_earlier).
earlier_copy() {
    EARLIER=$D/docs/kelvarin
    [[ $1 == kelvarin ]] && EARLIER=$D/bin/kelvarin-server
    snapshot "$S/${EARLIER#"$D"/}" >"$T/earlier"
    run_init ZNV_KELVARIN_TARGET="$1"
    expect_success
}

check_earlier() { compare_tree "$T/earlier" "$EARLIER"; }

# expect_error SOURCE TEXT: the start line, then the one error line.
expect_error() { expect_output 1 "$START" "error copying $1: $2"; }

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

# Every operation the launcher can name in an error line, each made to fail
# for real once: through permissions (as uid 65534), read-only and full
# mounts, or strace fault injection. Before each failing run, a copy of the
# other target (or of the same one, for the reruns) is made; it must be
# intact afterwards. The eintr-* rows interrupt one family of calls once per
# call (every odd matching call of a thread, up to five): each such call must
# be made again, and the copy must succeed in full.
case_failure_paths() {
    local srv=$S/bin/kelvarin-server d=$S/docs/kelvarin dsrv=$D/bin/kelvarin-server dd=$D/docs/kelvarin
    local -A eintr=(
        [eintr-open]="open $d/sub/b $dd/sub/b $d/sub $dd/sub"
        [eintr-read]="read $d/sub/b"
        [eintr-write]="write $dd/sub/b"
        [eintr-copy-in-kernel]="copy $d/sub/b"
        [eintr-chmod]="chmod $dd/sub/b $dd/sub $dd"
        [eintr-chown]="chown $dd/sub/b $dd/sub $dd"
        [eintr-mkdir]="mkdir $dd/sub $dd $D/docs"
        [eintr-stat]="stat $d/sub/b $d/sub $d $dd/sub $dd"
        [eintr-times]="times $dd/sub/b $dd/sub/lnk $dd/sub $dd"
        [eintr-getdents]="getdents $d/sub $d"
        [eintr-readlink]="readlink $d/sub/lnk"
        [eintr-symlink]="symlink $dd/sub/lnk"
        [eintr-mknod]="mknod $dd/sub/pipe"
    )
    local row family paths op err reason
    for row in lstat-top lstat-entry-denied lstat-entry-eio stat-dest open-source-denied open-dest-rofs \
        open-dest-denied mkdir-rofs mkdir-no-inodes chmod-file chmod-dir chown-file chown-dir chtimes-file \
        chtimes-dir read write-full write-full-in-kernel close-dest close-source readdirent readlink \
        symlink-exists mknod-exists link-times $(printf '%s\n' "${!eintr[@]}" | sort); do
        LABEL=$row
        fresh_row
        fixture_small
        case $row in
            lstat-top)
                earlier_copy kelvarin
                rm -r "$d"
                run_init ZNV_KELVARIN_TARGET=kelvarin-docs
                expect_error "$d" "lstat $d: no such file or directory"
                ;;
            lstat-entry-denied)
                # listed (the directory is readable) but not searchable
                earlier_copy kelvarin
                chown -R 65534:65534 "$S/docs"
                chmod 0444 "$d/sub"
                chown 65534:65534 "$D"
                run_init_as_nobody ZNV_KELVARIN_TARGET=kelvarin-docs
                expect_error "$d" "lstat $d/sub/b: permission denied"
                ;;
            lstat-entry-eio)
                earlier_copy kelvarin
                run_init_strace stat error=EIO:when=1 "$d/sub/b" -- ZNV_KELVARIN_TARGET=kelvarin-docs || continue
                expect_error "$d" "lstat $d/sub/b: input/output error"
                ;;
            stat-dest)
                earlier_copy kelvarin
                printf 'keep\n' >"$D/docs"
                run_init ZNV_KELVARIN_TARGET=kelvarin-docs
                expect_error "$d" "stat $dd: not a directory"
                [[ -f $D/docs && $(cat "$D/docs") == keep ]] || fail "$D/docs was changed"
                ;;
            open-source-denied)
                earlier_copy kelvarin-docs
                chmod 0600 "$srv"
                chown 65534:65534 "$D"
                run_init_as_nobody ZNV_KELVARIN_TARGET=kelvarin
                expect_error "$srv" "open $srv: permission denied"
                ;;
            open-dest-rofs | mkdir-rofs)
                earlier_copy kelvarin-docs
                if [[ $row == open-dest-rofs ]]; then mkdir "$D/bin"; fi
                mount_for_row --bind "$D" "$D"
                mount -o remount,bind,ro "$D"
                run_init ZNV_KELVARIN_TARGET=kelvarin
                if [[ $row == open-dest-rofs ]]; then
                    expect_error "$srv" "open $dsrv: read-only file system"
                else
                    expect_error "$srv" "mkdir $D/bin: read-only file system"
                fi
                ;;
            open-dest-denied)
                earlier_copy kelvarin-docs
                mkdir "$D/bin"
                chown 65534:65534 "$D"
                run_init_as_nobody ZNV_KELVARIN_TARGET=kelvarin
                expect_error "$srv" "open $dsrv: permission denied"
                ;;
            mkdir-no-inodes)
                # room for the root, the earlier bin/kelvarin-server and one more
                mount_for_row -t tmpfs -o nr_inodes=4,mode=0755 kelvarin-e2e-inodes "$D"
                earlier_copy kelvarin
                run_init ZNV_KELVARIN_TARGET=kelvarin-docs
                expect_error "$d" "mkdir $dd: no space left on device"
                ;;
            chmod-file | chtimes-file | close-dest)
                earlier_copy kelvarin-docs
                op=${row%-*} err=EPERM reason="operation not permitted"
                [[ $op != close ]] || err=EIO reason="input/output error"
                run_init_strace "${op/chtimes/times}" "error=$err:when=1" "$dsrv" -- ZNV_KELVARIN_TARGET=kelvarin || continue
                expect_error "$srv" "$op $dsrv: $reason"
                ;;
            chmod-dir | chtimes-dir)
                earlier_copy kelvarin
                family=${row%-dir}
                run_init_strace "${family/chtimes/times}" error=EPERM:when=1 "$dd/sub" -- ZNV_KELVARIN_TARGET=kelvarin-docs ||
                    continue
                expect_error "$d" "$family $dd/sub: operation not permitted"
                ;;
            chown-file)
                # readable, but another user's: only root may give the copy away
                earlier_copy kelvarin-docs
                chown 1234:1234 "$srv"
                chmod 0644 "$srv"
                chown 65534:65534 "$D"
                run_init_as_nobody ZNV_KELVARIN_TARGET=kelvarin
                expect_error "$srv" "chown $dsrv: operation not permitted"
                ;;
            chown-dir)
                earlier_copy kelvarin
                chown -R 65534:65534 "$S/docs"
                chown 1234:1234 "$d/sub"
                chown 65534:65534 "$D"
                run_init_as_nobody ZNV_KELVARIN_TARGET=kelvarin-docs
                expect_error "$d" "chown $dd/sub: operation not permitted"
                ;;
            read | close-source)
                # from the host's disk to tmpfs the bytes go through read and write
                earlier_copy kelvarin-docs
                run_init_strace "${row%-source}" error=EIO:when=1 "$srv" -- ZNV_KELVARIN_TARGET=kelvarin || continue
                expect_error "$srv" "${row%-source} $srv: input/output error"
                ;;
            write-full)
                mount_for_row -t tmpfs -o size=256k,mode=0755 kelvarin-e2e-full "$D"
                earlier_copy kelvarin-docs
                head -c 1048576 /dev/urandom >"$srv"
                run_init ZNV_KELVARIN_TARGET=kelvarin
                expect_error "$srv" "write $dsrv: no space left on device"
                ;;
            write-full-in-kernel)
                # 1.5 MiB holds the 1 MiB source, but not its copy as well
                head -c 1048576 /dev/urandom >"$srv"
                source_on_dest_fs 1536k
                earlier_copy kelvarin-docs
                run_init ZNV_KELVARIN_TARGET=kelvarin
                expect_error "$srv" "write $dsrv: copy_file_range: no space left on device"
                ;;
            readdirent)
                earlier_copy kelvarin
                run_init_strace getdents error=EIO:when=1 "$d/sub" -- ZNV_KELVARIN_TARGET=kelvarin-docs || continue
                expect_error "$d" "readdirent $d/sub: input/output error"
                ;;
            readlink)
                ln -s ../nowhere "$d/sub/lnk"
                earlier_copy kelvarin
                run_init_strace readlink error=EIO:when=1 "$d/sub/lnk" -- ZNV_KELVARIN_TARGET=kelvarin-docs || continue
                expect_error "$d" "readlink $d/sub/lnk: input/output error"
                ;;
            symlink-exists)
                ln -s ../target "$d/sub/lnk"
                earlier_copy kelvarin-docs
                run_init ZNV_KELVARIN_TARGET=kelvarin-docs
                expect_error "$d" "symlink ../target $dd/sub/lnk: file exists"
                ;;
            mknod-exists)
                mkfifo "$d/sub/pipe"
                earlier_copy kelvarin-docs
                run_init ZNV_KELVARIN_TARGET=kelvarin-docs
                expect_error "$d" "file exists"
                ;;
            link-times)
                ln -s ../a "$d/sub/lnk"
                earlier_copy kelvarin
                run_init_strace times error=EPERM:when=1 "$dd/sub/lnk" -- ZNV_KELVARIN_TARGET=kelvarin-docs || continue
                expect_error "$d" "operation not permitted"
                ;;
            eintr-*)
                ln -s ../nowhere "$d/sub/lnk"
                mkfifo "$d/sub/pipe"
                head -c 300000 /dev/urandom >"$d/sub/b"
                stamp "$S"
                [[ $row != eintr-copy-in-kernel ]] || source_on_dest_fs 8m
                earlier_copy kelvarin
                read -r family paths <<<"${eintr[$row]}"
                snapshot "$d" >"$T/snap"
                # shellcheck disable=SC2086
                run_init_strace "$family" error=EINTR:when=1..9+2 $paths -- ZNV_KELVARIN_TARGET=kelvarin-docs || continue
                expect_success
                compare_tree "$T/snap" "$dd"
                ;;
        esac
        check_earlier
        undo_mounts
    done
}

# The launcher against a tree that changes under it. strace holds the
# launcher at one call (delay_enter) while hold_then changes the tree or looks
# at the destination.
case_races() {
    local d=$S/docs/kelvarin dd=$D/docs/kelvarin srv=$S/bin/kelvarin-server dsrv=$D/bin/kelvarin-server
    local row secret want
    RUN_TIMEOUT=10
    for row in file-becomes-fifo file-becomes-link dir-becomes-link link-becomes-file link-becomes-dir \
        link-becomes-fifo fifo-at-dest fifo-at-dest-1mib new-file-mode new-dir-mode; do
        LABEL=$row
        fresh_row
        fixture_small
        case $row in
            file-becomes-fifo)
                # listed as a file, a pipe with no writer by the time it is opened
                need_strace || continue
                hold_then swap_for_fifo "$d/sub/b"
                run_init_strace open delay_enter=1000000:when=1 "$d/sub/b" -- ZNV_KELVARIN_TARGET=kelvarin-docs
                end_hold
                expect_success
                [[ ! -e $dd/sub/b && ! -L $dd/sub/b ]] || fail "$dd/sub/b made: $(stat -c %F "$dd/sub/b")"
                ;;
            file-becomes-link)
                need_strace || continue
                secret="kelvarin-e2e secret $RANDOM$RANDOM$RANDOM"
                printf '%s\n' "$secret" >"$S/secret"
                chmod 0600 "$S/secret"
                chmod 0644 "$d/sub/b"
                hold_then swap_for_link "$S/secret" "$d/sub/b"
                run_init_strace open delay_enter=1000000:when=1 "$d/sub/b" -- ZNV_KELVARIN_TARGET=kelvarin-docs
                end_hold
                expect_success
                ! grep -rqF -- "$secret" "$D" || fail "the secret was copied: $(grep -rlF -- "$secret" "$D" | tr '\n' ' ')"
                ;;
            dir-becomes-link)
                need_strace || continue
                mkdir "$S/other"
                printf 'other 1\n' >"$S/other/o1"
                printf 'other 2\n' >"$S/other/o2"
                hold_then swap_for_link "$S/other" "$d/sub"
                run_init_strace open delay_enter=1000000:when=1 "$d/sub" -- ZNV_KELVARIN_TARGET=kelvarin-docs
                end_hold
                # whether the run succeeds or reports the change, and whether the
                # directory was made before the change was seen, is the
                # library's choice; what it names must not be copied
                echo "note $CASE [$row]: exit $RC: $(tail -n +2 "$T/out" | head -1)"
                [[ -z $(find "$D" -name 'o[12]') ]] || fail "the other directory was copied: $(find "$D" -name 'o[12]' | tr '\n' ' ')"
                if [[ -e $dd/sub || -L $dd/sub ]]; then
                    [[ -d $dd/sub && ! -L $dd/sub && -z $(ls -A "$dd/sub") ]] ||
                        fail "$dd/sub is not an empty directory: $(ls -lA "$dd/sub" | tr '\n' ' ')"
                fi
                if [[ $(head -1 "$T/out") != "$START" ]] || ((RC != 0 && RC != 1)); then
                    fail "want the start line and exit status 0 or 1, got $RC:"$'\n'"$(cat -v "$T/out")"
                fi
                ;;
            link-becomes-file | link-becomes-dir | link-becomes-fifo)
                # listed as a link, something else by the time it is opened:
                # left out, with no error and nothing made for it
                need_strace || continue
                ln -s nowhere "$d/sub/l"
                hold_then "swap_${row#link-becomes-}" "$d/sub/l"
                run_init_strace open delay_enter=1000000:when=1 "$d/sub/l" -- ZNV_KELVARIN_TARGET=kelvarin-docs
                end_hold
                expect_success
                [[ ! -e $dd/sub/l && ! -L $dd/sub/l ]] || fail "$dd/sub/l made: $(stat -c %F "$dd/sub/l")"
                [[ -f $dd/sub/b ]] || fail "$dd/sub/b missing"
                ;;
            fifo-at-dest | fifo-at-dest-1mib)
                # opening or writing the pipe would wait for a reader forever
                [[ $row == fifo-at-dest ]] || head -c 1048576 /dev/urandom >"$srv"
                mkdir "$D/bin"
                mkfifo -m 0640 "$dsrv"
                touch -m -d @1600000000.5 "$dsrv"
                want=$(stat -c '%F %i %a %u %g %.9Y' "$dsrv")
                run_init ZNV_KELVARIN_TARGET=kelvarin
                expect_error "$srv" "open $dsrv: file exists"
                [[ $(stat -c '%F %i %a %u %g %.9Y' "$dsrv") == "$want" ]] ||
                    fail "the pipe changed: $(stat -c '%F %i %a %u %g %.9Y' "$dsrv"), was $want"
                ;;
            new-file-mode)
                # until its bytes and owner are in place a new file is its owner's alone
                need_strace || continue
                snapshot "$srv" >"$T/snap"
                hold_then show_modes "$dsrv"
                run_init_strace chmod delay_enter=1000000:when=1 "$dsrv" -- ZNV_KELVARIN_TARGET=kelvarin
                end_hold
                [[ $(cat "$T/seen") == "600 " ]] || fail "new file's mode before its own: $(cat "$T/seen"), want 600"
                expect_success
                compare_tree "$T/snap" "$dsrv"
                ;;
            new-dir-mode)
                # the same for new directories while their entries are copied
                need_strace || continue
                chmod 0751 "$d"
                chmod 0755 "$d/sub"
                snapshot "$d" >"$T/snap"
                hold_then show_modes "$dd" "$dd/sub"
                run_init_strace open delay_enter=1000000:when=1 "$d/sub/b" -- ZNV_KELVARIN_TARGET=kelvarin-docs
                end_hold
                [[ $(cat "$T/seen") == "700 700 " ]] ||
                    fail "modes of $dd and $dd/sub while copying: $(cat "$T/seen"), want 700 700"
                expect_success
                compare_tree "$T/snap" "$dd"
                ;;
        esac
    done
}

# Many large files under a low descriptor limit: the copy must work within
# it rather than fail with "too many open files".
case_fd_limit() {
    local d=$S/docs/kelvarin i sub dests
    mkdir -p "$d/s1" "$d/s2/deeper" "$S/bin"
    for i in $(seq -w 1 30); do
        sub=.
        ((10#$i <= 10)) || sub=s1
        ((10#$i <= 20)) || sub=s2/deeper
        head -c 1048576 /dev/urandom >"$d/$sub/f$i"
    done
    head -c 1048576 /dev/urandom >"$S/bin/kelvarin-server"
    chmod 0750 "$d/s2"
    stamp "$S"
    snapshot "$d" >"$T/snap"
    snapshot "$S/bin/kelvarin-server" >"$T/snap-server"
    local WRAP=("$(command -v prlimit)" --nofile=32:32)
    LABEL=kelvarin-docs
    run_init ZNV_KELVARIN_TARGET=kelvarin-docs
    expect_success
    compare_tree "$T/snap" "$D/docs/kelvarin"
    LABEL=kelvarin
    run_init ZNV_KELVARIN_TARGET=kelvarin
    expect_success
    compare_tree "$T/snap-server" "$D/bin/kelvarin-server"
    # Onto tmpfs each copy may end before the next one starts, whatever the
    # limit. Holding every destination file at its close keeps as many
    # copies open at once as the launcher lets run.
    LABEL="kelvarin-docs, copies held open"
    need_strace || return 0
    find "$D" -mindepth 1 -delete
    mapfile -t dests < <(cd "$S" && find docs -type f | sed "s|^|$D/|")
    run_init_strace close delay_enter=200000 "${dests[@]}" -- ZNV_KELVARIN_TARGET=kelvarin-docs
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


skip() { echo "SKIP: $*"; echo "SKIP: kelvarin-init end-to-end tests were NOT run"; exit 77; }

main() {
    if (($# != 1)); then echo "usage: $0 <path-to-kelvarin-init>" >&2; exit 2; fi
    local bin self probe c out rc passed=0 failed=0 p existed=()
    bin=$(realpath -e -- "$1" 2>/dev/null) && [[ -x $bin && -f $bin ]] ||
        { echo "FAIL: $1 is not an executable file"; exit 1; }
    self=$(realpath -e -- "${BASH_SOURCE[0]}")
    ns_helper=$(realpath -e -- "$(dirname "$self")/../../scripts/in-namespace")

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

    # Fixtures must be passable by the unprivileged user of some rows,
    # whatever mask the caller runs under.
    umask 022
    work=$(mktemp -d /var/tmp/kelvarin-e2e.XXXXXX) || { echo "FAIL: mktemp"; exit 1; }
    trap 'rm -rf "$work"' EXIT

    for c in "${CASES[@]}"; do
        mkdir -p "$work/$c/src"
        rc=0
        # /opt/kelvarin is the case's source; /mnt/init an empty directory on
        # the namespace's own /mnt tmpfs.
        out=$("$ns_helper" "$work/$c/src" - -- \
            bash "$self" --in-namespace "$c" "$bin" "$work/$c" "$work/$c/src" 2>&1) || rc=$?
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
