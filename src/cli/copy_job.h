// One source's copy: the library's options as the command line asks for
// them, with the hooks that report, exclude and forgive.
#pragma once

#include <sys/types.h>

#include <memory>
#include <stop_token>

#include "src/cli/command_line.h"
#include "src/cli/excludes.h"
#include "src/cli/plan.h"
#include "src/cli/report.h"
#include "treecopy/treecopy.h"

namespace treecopy_cli {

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

treecopy::Options JobOptions(Run& run, const CopyJob& job);

// Copies job (after its --on-existing-dir step); failures go to the report.
// Returns false when the copy was stopped before its end.
bool CopyOne(Run& run, const CopyJob& job);

}  // namespace treecopy_cli
