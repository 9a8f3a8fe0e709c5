// One source's copy: the library's options as the command line asks for
// them, with the hooks that report, exclude and forgive.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "src/cli/command_line.h"
#include "src/cli/excludes.h"
#include "src/cli/plan.h"
#include "src/cli/report.h"
#include "treecopy/treecopy.h"

namespace treecopy_cli {

// Directories copied so far by the jobs of a run, by device and inode, with
// the destination each went to. Thread-safe.
class DirectoriesCopied {
 public:
  // Turned on for runs of several recursive sources.
  bool on = false;
  size_t job = 0;  // the job under way
  // The destination of an earlier job's copy of the directory st, or ""
  // when there is none; a directory named on the command line (named) is
  // noted as copied to dest by the job under way (as cp, one met inside a
  // tree is not).
  std::string Meet(const struct stat& st, const std::string& dest, bool named);

 private:
  std::mutex mu_;
  std::map<std::pair<dev_t, ino_t>, std::pair<size_t, std::string>> seen_;
};

// -u with hard links kept, as cp: a name left because its copy is not
// older stands as the copy of its file, and each later name of the file is
// linked to it whatever stands there; once a name is copied, later ones are
// linked by the copy, never left. Thread-safe.
class UpdatedGroups {
 public:
  enum class Then { kDecide, kCopy, kLink };
  // For a name of the file st (more than one name) going to dest, which -u
  // would leave (leaving): what to do, and with kLink the copy to link to.
  Then Meet(const struct stat& st, const std::string& dest, bool leaving, std::string* first);

 private:
  std::mutex mu_;
  // The name each file was left at, or "" when it went to the copy.
  std::map<std::pair<dev_t, ino_t>, std::string> first_;
};

// A source of a --delete run and where it goes (cleaned).
struct Mirrored {
  std::string src;  // as named
  std::string dest;
};

// What every job of one run shares; outlives the jobs.
struct Run {
  const CommandLine& line;
  Report& report;
  Excludes excludes;
  treecopy::Progress* counters = nullptr;
  std::stop_source stop;
  bool can_chown = false;
  mode_t umask = 022;
  // Names of one file met by every job of the run, so that they stay one
  // file across sources, as with cp.
  std::shared_ptr<treecopy::HardLinkMemory> hard_links = treecopy::NewHardLinkMemory();
  // With several sources, the directories each copied, so that one met again
  // through a later source is refused as cp refuses it.
  DirectoriesCopied directories{};
  UpdatedGroups updated_groups{};
  // With --delete and several sources, every job's: one source's mirror
  // keeps what another copies to the same place, so that the destination
  // ends as the union of the sources (a later source writes over an
  // earlier one).
  std::vector<Mirrored> mirrored{};
  // More than one source named: one may name again what another held.
  bool several_sources = false;
};

// The paths the copy of one job meets, as the command line named them: the
// copy sees "s/f" where the user wrote "s/./f", and a followed link's
// target where the user named the link.
class JobNames {
 public:
  explicit JobNames(const CopyJob& job);
  std::string Src(const std::string& path) const;
  std::string Dest(const std::string& path) const;
  // Either, whichever top path is under.
  std::string Path(const std::string& path) const;
  // error, with the paths it names as the command line named them.
  treecopy::Error Shown(treecopy::Error error) const;

  std::string source;  // the copy's top source and destination, cleaned
  std::string dest;

 private:
  static std::string Shown(const std::string& path, const std::string& top, const std::string& named);
  const CopyJob* job_;
};

// The library's options for job; top_backup: the name its top destination
// was moved to first, if any, for the -v line.
treecopy::Options JobOptions(Run& run, const CopyJob& job, const std::string& top_backup = "");

// Copies job (after its --on-existing-dir step); failures go to the report.
// Returns false when the copy was stopped before its end.
bool CopyOne(Run& run, const CopyJob& job);

}  // namespace treecopy_cli
