// What happens to an entry that stands where a copy goes, before the copy:
// -n, -u, -i, backups and --remove-destination, as cp decides them.
#pragma once

#include <sys/stat.h>

#include <string>

#include "src/cli/command_line.h"
#include "src/cli/report.h"
#include "treecopy/error.h"
#include "treecopy/options.h"

namespace treecopy_cli {

struct Overwrite {
  bool skip = false;      // left as it is; the source is not copied
  treecopy::Error error;  // the source's copy fails with this
  std::string backup;     // the name the entry was moved to, if any
};

// Whether the command line asks BeforeOverwrite anything.
bool DecidesOverwrites(const CommandLine& line);

// Decides for the non-directory source src_st (at src, as the user wrote
// it) and the path dest (shown: as the user wrote it), and acts: backs up or
// removes what is there (neither in a dry run). Nothing there, or a
// directory there: nothing to decide.
Overwrite BeforeOverwrite(const CommandLine& line, Report& report, const struct stat& src_st, const std::string& src,
                          const std::string& dest, const std::string& shown);

// What cp makes of a link in the tree that leads to the source itself:
// "are the same file" for a file, and, where links in the tree are never
// followed, for a pipe, socket, device or directory too; replaced (or, for
// a directory, "cannot overwrite non-directory") where the command line
// backs it up, removes it first, makes links, leaves what exists or
// mirrors.
treecopy::AtTheDestination::LinkToSource LinksToSource(const CommandLine& line);

// The name cp's backup control gives dest's backup ("" without backups).
std::string BackupName(const CommandLine& line, const std::string& dest);

}  // namespace treecopy_cli
