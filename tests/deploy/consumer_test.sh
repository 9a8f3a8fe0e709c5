#!/usr/bin/env bash
# Installs a build of this project into a temporary prefix, moves the prefix
# elsewhere (the package files must not depend on where it was installed),
# and builds tests/deploy/consumer against it twice: with find_package(treecopy)
# and with pkg-config. Both programs then copy a small tree, which is checked
# entry by entry.
#
# Usage: tests/deploy/consumer_test.sh BUILD_DIR
set -euo pipefail

build=$(realpath "${1:?usage: consumer_test.sh BUILD_DIR}")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)

fail=0
bad() { echo "FAIL: $*"; fail=1; }
for c in cmake g++ pkg-config python3; do
    command -v "$c" >/dev/null || { echo "FAIL: $c is not installed"; exit 1; }
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/treecopy-consumer.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

echo "== cmake --install $build"
cmake --install "$build" --prefix "$tmp/staged" >"$tmp/install.log"
mv "$tmp/staged" "$tmp/prefix"
prefix="$tmp/prefix"
(cd "$prefix" && find . \( -type f -o -type l \) | sort | sed 's/^/    /')

# --- layout ---
lib=$(find "$prefix" -name libtreecopy.a -o -name 'libtreecopy.so' | head -n1)
[[ -n $lib ]] || bad "no libtreecopy under the prefix"
libdir=$(dirname "${lib:-$prefix/lib/x}")
[[ -x $prefix/bin/kelvarin-init ]] || bad "no bin/kelvarin-init"
# The treecopy program, its manual page and its bash completion.
[[ -x $prefix/bin/treecopy ]] || bad "no bin/treecopy"
man="$prefix/share/man/man1/treecopy.1"
if [[ ! -f $man ]]; then
    bad "no share/man/man1/treecopy.1"
elif [[ $(grep -v -m1 '^\.\\"' "$man") != '.TH TREECOPY 1 '* ]]; then
    bad "treecopy.1 does not start with its .TH line"
fi
comp="$prefix/share/bash-completion/completions/treecopy"
if [[ ! -f $comp ]]; then
    bad "no share/bash-completion/completions/treecopy"
elif ! bash -c 'source "$1" && complete -p treecopy' sh "$comp" >/dev/null 2>&1; then
    bad "the bash completion does not register itself for treecopy"
fi
# Every long option that the program's --help names is in both.
if help=$("$prefix/bin/treecopy" --help 2>&1); then
    while IFS= read -r o; do
        grep -qF -- "${o//-/\\-}" "$man" 2>/dev/null || bad "treecopy.1 does not describe $o"
        grep -qF -- "$o" "$comp" 2>/dev/null || bad "the bash completion does not offer $o"
    done < <(grep -oE -- '--[a-z][a-z-]*' <<<"$help" | sort -u)
else
    bad "treecopy --help failed: $help"
fi
[[ -f $libdir/cmake/treecopy/treecopyConfig.cmake ]] || bad "no cmake/treecopy/treecopyConfig.cmake"
[[ -f $libdir/pkgconfig/treecopy.pc ]] || bad "no pkgconfig/treecopy.pc"

inc="$prefix/include"
# The installed headers are exactly those of the public folder.
want=$(cd "$repo/treecopy/include" && find treecopy -name '*.h' | sort)
got=$(cd "$inc" && find treecopy -name '*.h' | sort)
[[ $want == "$got" ]] || bad "installed headers differ from treecopy/include: $(diff <(echo "$want") <(echo "$got") | tr '\n' ' ')"
while IFS= read -r h; do
    rel=${h#"$inc"/}
    # Each installed header compiles on its own from the installed tree only.
    if ! out=$(cd "$tmp" && g++ -std=c++20 -fsyntax-only -Wall -Wextra -I"$inc" -x c++ "$h" 2>&1); then
        bad "$rel does not compile on its own:"; sed 's/^/    /' <<<"$out"
    fi
done < <(find "$inc" -name '*.h' | sort)

# --- a small tree with every kind the copier carries ---
src="$tmp/src"
mkdir -p "$src/sub/deeper"
printf 'hello\n' >"$src/a.txt"
head -c 300000 /dev/urandom >"$src/sub/blob"
printf '#!/bin/sh\n' >"$src/sub/deeper/run.sh"
ln -s ../a.txt "$src/sub/link"
ln -s /nowhere "$src/dangling"
mkfifo "$src/pipe"
chmod 0640 "$src/a.txt"; chmod 0755 "$src/sub/deeper/run.sh"; chmod 0700 "$src/sub/deeper"
chmod 2750 "$src/sub"
touch -d '2020-01-02 03:04:05.123456789' "$src/a.txt" "$src/sub/blob"
touch -h -d '2019-12-31 23:59:59.5' "$src/sub/link"
touch -d '2021-02-03 04:05:06.7' "$src/sub/deeper" "$src/sub" "$src"
# Access times later than every change: reading the source (the copier, then
# the check) leaves them as they are under relatime, the usual mount option.
find "$src" -exec touch -h -a -d '2099-01-02 03:04:05.987654321' {} +
entries=$(find "$src" | wc -l)

# run_consumer NAME PROGRAM: copies $src and checks the copy.
run_consumer() {
    local name=$1 prog=$2 dst="$tmp/dst-$1" out diffs
    if ! out=$("$prog" "$src" "$dst" 2>&1); then
        bad "$name: copy failed: $out"; return
    fi
    echo "   $name: $out"
    [[ $out == "copied $entries entries" ]] || bad "$name: printed '$out', expected 'copied $entries entries'"
    if ! diffs=$(python3 "$here/compare_tree.py" --umask "$(umask)" "$src" "$dst"); then
        bad "$name: the copy differs from the source:"; sed 's/^/    /' <<<"$diffs"
    fi
    # An error comes back as a value with the system's reason.
    out=$("$prog" "$tmp/missing" "$tmp/dst-missing-$name" 2>&1) && bad "$name: copying a missing path succeeded"
    [[ $out == "error: lstat $tmp/missing: no such file or directory" ]] || bad "$name: missing source printed '$out'"
}

echo "== find_package(treecopy)"
if cmake -S "$here/consumer" -B "$tmp/build-cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
        >"$tmp/configure.log" 2>&1 \
    && cmake --build "$tmp/build-cmake" >"$tmp/build.log" 2>&1; then
    run_consumer cmake "$tmp/build-cmake/treecopy-consumer"
else
    bad "the consumer does not build with find_package:"; cat "$tmp/configure.log" "$tmp/build.log" 2>/dev/null | tail -30
fi

echo "== pkg-config treecopy"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
flags=$(pkg-config --cflags --libs treecopy)
echo "   $flags"
if out=$(g++ -std=c++20 -o "$tmp/consumer-pc" "$here/consumer/main.cpp" $flags 2>&1); then
    run_consumer pkg-config "$tmp/consumer-pc"
else
    bad "the consumer does not build with pkg-config:"; sed 's/^/    /' <<<"$out"
fi

if [[ $fail -ne 0 ]]; then echo "consumer: FAILED"; exit 1; fi
echo "consumer: all checks passed"
