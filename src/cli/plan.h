// From operands to copies: which source goes to which destination, and the
// mistakes found before anything is written.
#pragma once

#include <string>
#include <vector>

#include "src/cli/command_line.h"

namespace treecopy_cli {

struct CopyJob {
  std::string src;
  std::string dest;
  // The destination was a directory before the copy (merged into).
  bool dest_was_dir = false;
};

struct Plan {
  std::vector<CopyJob> jobs;
  // Sources refused one by one (as "treecopy: " lines); the others go on.
  std::vector<std::string> refused;
  // The command cannot run at all; with_usage: "Try ..." follows.
  std::string error;
  bool with_usage = false;
};

Plan MakePlan(const CommandLine& line);

// The name a source gets inside a target directory: its last element,
// trailing slashes aside ("." for "dir/.").
std::string SourceName(const std::string& src);

}  // namespace treecopy_cli
