// What happens to an entry that stands where a copy goes, before the copy:
// -n, -u, -i, backups and --remove-destination, as cp decides them.
#pragma once

#include <sys/stat.h>

#include <string>

#include "src/cli/command_line.h"
#include "src/cli/report.h"
#include "treecopy/error.h"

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

// The name cp's backup control gives dest's backup ("" without backups).
std::string BackupName(const CommandLine& line, const std::string& dest);

}  // namespace treecopy_cli
