// --dry-run: the entries a copy would make, printed, with nothing written.
#pragma once

#include "src/cli/command_line.h"
#include "src/cli/excludes.h"
#include "src/cli/plan.h"
#include "src/cli/report.h"

namespace treecopy_cli {

// Prints "'src' -> 'dest'" for job's source and, for a directory copied
// recursively, every entry below it that is not excluded, in name order.
void DryRun(const CommandLine& line, const Excludes& excludes, const CopyJob& job, Report& report);

}  // namespace treecopy_cli
