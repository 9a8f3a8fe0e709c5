// What the treecopy command line asks for, and how it is read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace treecopy_cli {

enum class FollowLinks { kDefault, kNever, kAlways, kNamedOnly };
enum class ExistingDir { kMerge, kReplace, kLeave };
enum class ProgressWhen { kAuto, kAlways, kNever };

struct Preserve {
  bool mode = false;
  bool ownership = false;
  bool timestamps = false;
  bool links = false;
  bool xattr = false;
};

struct CommandLine {
  bool recursive = false;
  FollowLinks follow = FollowLinks::kDefault;
  Preserve preserve;
  // Named in --preserve=LIST (not only implied by -a or -p): a failure to
  // keep them is an error rather than silence.
  Preserve required;
  // --no-preserve=mode: new files get 0666 and new directories 0777, less
  // the file-creation mask, whatever the source's mode.
  bool default_modes = false;
  // -f: a destination file that cannot be opened is removed and made anew.
  bool force = false;
  bool verbose = false;
  bool no_clobber = false;
  std::string target_directory;  // -t
  bool no_target_directory = false;
  int64_t jobs = 20;
  std::vector<std::string> excludes;
  bool dry_run = false;
  bool fsync = false;
  bool json = false;
  bool fail_fast = false;
  bool quiet = false;
  ExistingDir on_existing_dir = ExistingDir::kMerge;
  ProgressWhen progress = ProgressWhen::kAuto;
  bool help = false;
  bool version = false;
  std::vector<std::string> operands;
};

// Whether a symbolic link is followed: one named on the command line
// (named), or one met inside a tree. The one place -H, -L, -P and their
// defaults are decided.
bool FollowsLinks(const CommandLine& line, bool named);

struct ParsedCommandLine {
  CommandLine line;
  std::string error;  // a usage error, as printed after "treecopy: "
};

ParsedCommandLine ParseCommandLine(int argc, char** argv);

// The --help text and the --version text.
std::string HelpText();
std::string VersionText();

}  // namespace treecopy_cli
