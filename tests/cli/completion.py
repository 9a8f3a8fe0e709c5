#!/usr/bin/env python3
"""packaging/treecopy.bash in a real interactive bash: each row types a
command line and TAB (TAB TAB for a list) into `bash --norc -i` on a
pseudo-terminal, in a small fixture directory, and checks the line as
completed and the list bash shows. A key bound with `bind -x` prints
readline's line once the keys before it are handled, so no read depends on
timing; every read has a timeout.

    completion.py [TREECOPY]    (the program itself is not needed)
"""
import fcntl
import os
import pty
import re
import select
import shlex
import shutil
import signal
import struct
import sys
import termios
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from treetools import Results, workdir  # noqa

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging", "treecopy.bash")
PROMPT = "@@ "
SHOW_LINE = "\x14"  # Ctrl-T, bound below
LINE = re.compile(r"<LINE>(.*?)</LINE>", re.S)

DIRS = ["dir with space", "dir with space/inner", "other", "letters"]
FILES = ["dir with space/f 1", "otherfile", "plain.txt", "always.txt", "it's here", "star*name", "--odd",
         "$HOME"]
ALL_TOP = {"dir with space/", "other/", "letters/", "otherfile", "plain.txt", "always.txt", "it's here",
           "star*name", "--odd", "$HOME"}
ATTRS = {"mode", "ownership", "timestamps", "links", "xattr", "all"}

# name, keys typed, the line after them, the list bash shows (None: none)
ROWS = [
    # files and directories, whatever their names hold
    ("a name with spaces is one word", "treecopy -a di\t", "treecopy -a dir\\ with\\ space/", None),
    ("inside double quotes", 'treecopy "dir w\t', 'treecopy "dir with space"/', None),
    ("inside single quotes", "treecopy 'dir w\t", "treecopy 'dir with space'/", None),
    ("after backslash escapes", "treecopy dir\\ w\t", "treecopy dir\\ with\\ space/", None),
    ("below a directory with spaces", "treecopy -a dir\\ with\\ space/\t\t", "treecopy -a dir\\ with\\ space/",
     {"f 1", "inner/"}),
    ("a file in it, with a space after", "treecopy -a dir\\ with\\ space/f\t", "treecopy -a dir\\ with\\ space/f\\ 1 ",
     None),
    ("a quote in a name", "treecopy -a it\t", "treecopy -a it\\'s\\ here ", None),
    ("a * in a name is not a pattern", "treecopy -a sta\t", "treecopy -a star\\*name ", None),
    ("a $ in a name is not expanded", "treecopy -a \\$\t", "treecopy -a \\$HOME ", None),
    ("an escape inside double quotes", 'treecopy "\\$H\t', 'treecopy "\\$HOME" ', None),
    ("no escape inside single quotes", "treecopy '$H\t", "treecopy '$HOME' ", None),
    ("~ stays ~", "treecopy -a ~/dir\t", "treecopy -a ~/dir\\ with\\ space/", None),
    ("every file and directory after options", "treecopy -a -v \t\t", "treecopy -a -v ", ALL_TOP),
    ("after a value given with =", "treecopy --exclude=*.log pl\t", "treecopy --exclude=*.log plain.txt ", None),
    ("after --, names starting with -", "treecopy -a -- --\t", "treecopy -a -- --odd ", None),
    # options and their values
    ("a long option", "treecopy --pro\t", "treecopy --progress", None),
    ("options sharing a start", "treecopy --progress\t\t", "treecopy --progress", {"--progress", "--progress="}),
    ("an option taking =VALUE: no space", "treecopy --on-ex\t", "treecopy --on-existing-dir=", None),
    ("--preserve= lists the attributes", "treecopy --preserve=\t\t", "treecopy --preserve=", ATTRS),
    ("--preserve=mode, offers the others only", "treecopy --preserve=mode,\t\t", "treecopy --preserve=mode,",
     {"mode," + a for a in ATTRS - {"mode"}}),
    ("--preserve=mode,o: the list goes on", "treecopy --preserve=mode,o\t", "treecopy --preserve=mode,ownership",
     None),
    ("--preserve=a,b,: neither again", "treecopy -p --preserve=links,xattr,\t\t", "treecopy -p --preserve=links,xattr,",
     {"links,xattr," + a for a in ATTRS - {"links", "xattr"}}),
    ("--no-preserve=", "treecopy --no-preserve=ti\t", "treecopy --no-preserve=timestamps", None),
    ("--no-preserve LIST as the next word", "treecopy --no-preserve li\t", "treecopy --no-preserve links", None),
    ("--on-existing-dir=", "treecopy --on-existing-dir=\t\t", "treecopy --on-existing-dir=",
     {"merge", "replace", "leave"}),
    ("--progress=", "treecopy --progress=\t\t", "treecopy --progress=", {"auto", "always", "never"}),
    ("--progress WORD: the word is an operand", "treecopy --progress al\t", "treecopy --progress always.txt ", None),
    ("-j", "treecopy -j \t\t", "treecopy -j ", {"1", "2", "4", "8", "20", "64"}),
    ("--exclude=: nothing to offer", "treecopy --exclude=\t\t", "treecopy --exclude=", None),
    ("--exclude-from= files", "treecopy --exclude-from=pl\t", "treecopy --exclude-from=plain.txt ", None),
    # directories only
    ("-t", "treecopy -t oth\t", "treecopy -t other/", None),
    ("-t lists directories only", "treecopy -t \t\t", "treecopy -t ", {"dir with space/", "other/", "letters/"}),
    ("-at", "treecopy -at le\t", "treecopy -at letters/", None),
    ("--target-directory=", "treecopy --target-directory=oth\t", "treecopy --target-directory=other/", None),
    ("--target-directory DIR", "treecopy --target-directory d\t", "treecopy --target-directory dir\\ with\\ space/",
     None),
]

# The same where '=' does not split words (COMP_WORDBREAKS without it).
ONE_WORD_ROWS = [
    ("--preserve=mode,o", "treecopy --preserve=mode,o\t", "treecopy --preserve=mode,ownership", None),
    ("--on-existing-dir=", "treecopy --on-existing-dir=re\t", "treecopy --on-existing-dir=replace ", None),
    ("--no-preserve=", "treecopy --no-preserve=mode,\t\t", "treecopy --no-preserve=mode,",
     {"--no-preserve=mode," + a for a in ATTRS - {"mode"}}),
]

SETUP = [
    "bind 'set bell-style none'",
    "bind 'set completion-query-items 10000'",
    "bind 'set page-completions off'",
    "bind 'set completion-display-width 0'",  # one item a line
    "bind 'set enable-bracketed-paste off'",
    # Ctrl-T prints the line being edited and empties it.
    """bind -x '"\\C-t": printf "<LINE>%s</LINE>\\n" "$READLINE_LINE"; READLINE_LINE='""",
]


class Shell:
    """An interactive bash on a pseudo-terminal."""

    def __init__(self, cwd, home, setup):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.chdir(cwd)
            fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 250, 0, 0))
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "TERM": "dumb", "LC_ALL": "C",
                   "INPUTRC": "/dev/null", "PS1": PROMPT, "HISTFILE": "/dev/null"}
            try:
                os.execvpe("bash", ["bash", "--norc", "--noprofile", "-i"], env)
            finally:
                os._exit(127)
        self.pending = b""
        self.send("; ".join(setup + ["echo SETUP''DONE"]) + "\n")
        self.read_until("SETUPDONE")
        self.read_until(PROMPT)  # readline reads keys now: none is echoed twice

    def send(self, text):
        os.write(self.fd, text.encode())

    def read_until(self, marker, timeout=15):
        """The output up to and including marker; what follows it is kept
        for the next read."""
        out = self.pending
        end = time.monotonic() + timeout
        while marker.encode() not in out:
            ready, _, _ = select.select([self.fd], [], [], max(0, end - time.monotonic()))
            if not ready:
                raise TimeoutError(f"no {marker!r} in {timeout}s; got {out.decode(errors='replace')[-400:]!r}")
            try:
                chunk = os.read(self.fd, 4096)
            except OSError:  # the shell is gone
                chunk = b""
            if not chunk:
                raise EOFError(f"bash ended; got {out.decode(errors='replace')[-400:]!r}")
            out += chunk
        cut = out.index(marker.encode()) + len(marker)
        self.pending = out[cut:]
        return out[:cut].decode(errors="replace").replace("\r", "")

    def complete(self, keys):
        """The line after keys, and the items listed on the way (None when
        nothing was listed)."""
        self.send(keys + SHOW_LINE)
        out = self.read_until("</LINE>")
        self.read_until(PROMPT)  # ready for the next keys
        line = LINE.search(out).group(1)
        # The keys' echo, then the list, if any, then the prompt again.
        _, *rest = out[:out.index("<LINE>")].split("\n")
        shown = {s.rstrip() for s in rest if s.strip() and not s.startswith(PROMPT)}
        return line, shown or None

    def close(self):
        try:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        except OSError:
            pass
        os.close(self.fd)


def make_fixture(w):
    for d in DIRS:
        os.makedirs(f"{w}/{d}", exist_ok=True)
    for f in FILES:
        open(f"{w}/{f}", "w").close()


def check_rows(res, w, label, rows, setup):
    shell = Shell(w, w, setup)
    try:
        for name, keys, want_line, want_items in rows:
            try:
                line, items = shell.complete(keys)
            except (TimeoutError, EOFError) as e:
                res.check(f"{label}{name}", [str(e)])
                shell.close()
                shell = Shell(w, w, setup)
                continue
            problems = []
            if line != want_line:
                problems.append(f"line {line!r}, expected {want_line!r}")
            if items != want_items:
                problems.append(f"listed {sorted(items) if items else None}, expected "
                                f"{sorted(want_items) if want_items else None}")
            res.check(f"{label}{name}: {keys!r}", problems)
    finally:
        shell.close()


def main():
    if not shutil.which("bash"):
        print("skipped: no bash")
        return 77
    try:
        for fd in os.openpty():
            os.close(fd)
    except OSError as e:
        print(f"skipped: no pseudo-terminal ({e})")
        return 77
    w = workdir("completion")
    res = Results()
    try:
        make_fixture(w)
        setup = SETUP + [f"source {shlex.quote(SCRIPT)}"]
        check_rows(res, w, "", ROWS, setup)
        check_rows(res, w, "'=' in words: ", ONE_WORD_ROWS, setup + ["COMP_WORDBREAKS=${COMP_WORDBREAKS//=}"])
    finally:
        shutil.rmtree(w, ignore_errors=True)
    return res.finish()


if __name__ == "__main__":
    sys.exit(main())
