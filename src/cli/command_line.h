// What the treecopy command line asks for, and how it is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace treecopy_cli {

enum class FollowLinks { kDefault, kNever, kAlways, kNamedOnly };
enum class ExistingDir { kMerge, kReplace, kLeave };
enum class ProgressWhen { kAuto, kAlways, kNever };
// -u/--update: which existing destinations are replaced.
enum class Update { kAll, kNone, kNoneFail, kOlder };
// -b/--backup: how the name of a replaced destination's backup is made.
enum class Backup { kNone, kSimple, kNumbered, kExisting };
// -i and -n: the later one wins.
enum class Existing { kReplace, kAsk, kSkip };
enum class Sparse { kAuto, kAlways, kNever };
enum class Reflink { kAuto, kAlways, kNever };

struct Preserve {
  bool mode = false;
  bool ownership = false;
  bool timestamps = false;
  bool links = false;
  bool xattr = false;
};

// SIMPLE_BACKUP_SUFFIX, or "~".
std::string DefaultBackupSuffix();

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
  // -n (kSkip) or -i (kAsk), whichever came last.
  Existing existing = Existing::kReplace;
  Update update = Update::kAll;
  Backup backup = Backup::kNone;
  // While parsing: backups asked for (-b, --backup, -S), and the last
  // --backup=CONTROL given.
  bool backups_asked = false;
  std::optional<std::string> backup_control;
  std::string backup_suffix = DefaultBackupSuffix();
  bool remove_destination = false;
  bool hard_link = false;      // -l
  bool symbolic_link = false;  // -s
  bool parents = false;
  bool one_file_system = false;
  bool copy_contents = false;
  bool keep_directory_symlink = false;
  bool strip_trailing_slashes = false;
  bool attributes_only = false;
  Sparse sparse = Sparse::kAuto;
  Reflink reflink = Reflink::kAuto;
  bool debug = false;
  // Files equal to their source (size and time, or with --checksum bytes)
  // are left as they are.
  bool skip_unchanged = false;
  bool checksum = false;
  // Re-runs and mirrors write a changed file in place instead of renaming a
  // new one over it.
  bool inplace = false;
  // What a destination directory holds that its source lacks is removed.
  bool delete_extra = false;
  bool delete_excluded = false;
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
  // Warnings about the command line itself, printed before the copy.
  std::vector<std::string> warnings;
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
  std::string error;  // a usage error, as printed after "<program>: "
};

ParsedCommandLine ParseCommandLine(int argc, char** argv);

// The --help text and the --version text.
std::string HelpText();
std::string VersionText();

}  // namespace treecopy_cli
