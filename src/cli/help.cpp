/*
 * Supplies the two fixed texts that main writes to standard output for --help and --version before
 * it makes a plan or touches a file. Both functions take no input and return the whole text, final
 * newline included, because main adds nothing to it. Neither text is tied to the option parser: an
 * option that is added, renamed or given another default has to be changed here by hand as well,
 * or the help will describe a program that behaves differently.
 */
#include "src/cli/command_line.h"

namespace treecopy_cli {

// main asks for this only after parsing has succeeded, so a wrong option next to --help gives the
// short usage error instead, which points here. When --help and --version are both set, help is
// printed, being tested first. Several statements in the text restate rules kept elsewhere and
// must move with them: the exit statuses 1, 130 and 143 come from CopyAll, and the choice between
// numbered and simple names for --backup=existing is made in BackupName.
std::string HelpText() {
  // In a raw string every space and line break is printed as it stands, so the lines begin at the
  // left margin whatever the indentation of the code, and the text starts right after the opening
  // parenthesis to avoid a blank first line. Quotes and backslashes need no escape, but a closing
  // parenthesis directly followed by a double quote would end the string early. The command name
  // is written out here, whereas error messages take theirs from ProgramName().
  return R"(Usage: treecopy [OPTION]... [-T] SRC DEST
  or:  treecopy [OPTION]... SRC... DIRECTORY
  or:  treecopy [OPTION]... -t DIRECTORY SRC...
Copy SRC to DEST, or several SRCs into DIRECTORY, many entries at once.
SRC/. copies the contents of SRC. Holes in sparse files are kept.

  -a, --archive                same as -dR --preserve=all
      --attributes-only        copy no file data, only the attributes
  -b                           like --backup but takes no argument
      --backup[=CONTROL]       back up each existing destination file:
                                 none/off, numbered/t, existing/nil,
                                 simple/never (default: VERSION_CONTROL,
                                 else existing)
      --copy-contents          with -R, copy the bytes of devices and
                                 named pipes into regular files
  -d                           same as --no-dereference --preserve=links
  -f, --force                  if an existing destination file cannot be
                                 opened, remove it and try again (links,
                                 pipes and files in the way are replaced
                                 in any case)
  -H                           follow symbolic links named on the command line
  -i, --interactive            ask before overwriting (overrides an earlier -n)
  -j, --jobs=N                 entries in flight at once (default 20;
                                 1 copies one after another)
  -l, --link                   hard link files instead of copying
  -L, --dereference            always follow symbolic links in SRC
  -n, --no-clobber             do not overwrite an existing file (overrides
                                 an earlier -i)
  -P, --no-dereference         never follow symbolic links in SRC
  -p                           same as --preserve=mode,ownership,timestamps
      --parents                use the full source name under DIRECTORY
      --preserve[=ATTR_LIST]   keep these attributes (default:
                                 mode,ownership,timestamps); also links,
                                 xattr, all. Attributes named here must be
                                 kept: failing to is an error
      --no-preserve=ATTR_LIST  do not keep these attributes
  -q, --quiet                  no warnings and no progress
  -R, -r, --recursive          copy directories recursively
      --reflink[=WHEN]         clone files where the file system can:
                                 auto (the default), always (fail where it
                                 cannot), never
      --remove-destination     remove each existing destination file
                                 before copying (-f removes only one that
                                 cannot be opened)
      --sparse=WHEN            holes: auto (keep the source's), always
                                 (also make holes of runs of zeros), never
      --strip-trailing-slashes  remove trailing slashes from each SRC
  -s, --symbolic-link          make symbolic links instead of copying
  -S, --suffix=SUFFIX          override the usual backup suffix (~)
  -t, --target-directory=DIRECTORY  copy all SRC arguments into DIRECTORY
  -T, --no-target-directory    treat DEST as a normal file
  -u, --update[=WHICH]         replace existing files: older (the default
                                 of -u: only those older than their
                                 source), all, none, none-fail
  -v, --verbose                print a line for each entry copied
  -x, --one-file-system        stay on the source's file system
  -Z, --context[=CTX]          accepted; no SELinux here (a CTX is ignored
                                 with a warning)
      --debug                  say how each file's bytes were copied
      --skip-unchanged         leave files whose size and modification
                                 time equal the source's (their attributes
                                 are still set), and links and pipes equal
                                 to the source's
      --checksum               with --skip-unchanged, compare the bytes
                                 instead of size and time
      --inplace                with --skip-unchanged or --delete, write a
                                 changed file in place (as cp does) instead
                                 of renaming a new one over it
      --delete                 remove what a destination directory holds
                                 that its source does not (excluded names
                                 are kept, at any depth; nothing in a
                                 source directory not read whole):
                                 SRC/. DEST becomes a mirror
      --delete-excluded        with --delete, remove excluded names too
      --exclude=PATTERN        leave out entries PATTERN matches, read as a
                                 .gitignore line: *.log or cache/ match at
                                 any depth, /top or a/b (a '/' before the
                                 end) from SRC; a trailing '/' matches
                                 directories only, '**' any directories;
                                 '!PATTERN' copies again what an earlier one
                                 left out (not below a directory left out);
                                 repeatable
      --exclude-from=FILE      read patterns from FILE, one a line; blank
                                 lines and # comments are ignored
      --dry-run                go through the copy, checking every entry,
                                 and print what would be copied and removed;
                                 write nothing
      --fsync                  flush each copied file to storage
      --on-existing-dir=WHAT   merge (default), replace or leave a
                                 destination directory that exists
      --json                   print a JSON summary on standard output
      --fail-fast              stop at the first failure
      --progress[=WHEN]        show progress on standard error: auto (on a
                                 terminal; the default), always (a plain
                                 line every few seconds), never
      --help                   display this help and exit
      --version                output version information and exit

Without privileges to change owners (CAP_CHOWN), -a and -p keep owners where
the user may and leave the others as they come; --preserve=ownership makes a
refused change an error. An existing destination directory whose times or
mode cannot be set gets a warning, not a failure. Running the same command
again over a complete or interrupted copy finishes it.

Exit status: 0 when everything was copied, 1 when anything failed or the
command line is wrong, 130 or 143 when stopped by SIGINT or SIGTERM.
)";
}

// No licence is stated for the project: the copyright line claims nothing more.
std::string VersionText() {
  // The two literals are joined into one string, so the missing comma between them is intended;
  // each brings its own line break. The version number is written only here among the texts
  // printed by main, as plain text, and a release has to edit it by hand. The program name is
  // fixed too, so the output is the same under whatever name the program was started.
  return "treecopy (kelvarin-init) 1.0.0\n"
         "Copyright (C) 2026 the kelvarin-init authors.\n";
}

}  // namespace treecopy_cli
