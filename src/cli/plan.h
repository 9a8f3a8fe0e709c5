// From operands to copies: which source goes to which destination, and the
// checks each copy passes just before it runs, as cp makes them.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "src/cli/command_line.h"

namespace treecopy_cli {

struct CopyJob {
  std::string src;   // as named on the command line
  std::string dest;  // where it goes
  // dest is a target directory's entry named after the source (not "SRC/."
  // nor -T): an existing directory there is one that can be left alone.
  bool into_directory = false;

  // Settled by JobChecks::Check just before the copy.
  std::string source;          // what is copied: src, or where its followed links end
  struct stat status {};       // of what is copied
  bool dest_was_dir = false;   // the destination was a directory before the copy
  bool contents = false;       // the bytes of a pipe or device go into a regular file
  bool write_through = false;  // dest is a pipe, a device or an open descriptor: written into
  // dest is a link named on the command line: the file it leads to, which
  // the copy writes (the link stays).
  std::string through;
  // dest is the backup's name of the source itself (-f with a backup, the
  // source named as its own destination): no backup of it is made.
  bool backs_up_itself = false;
  // Refused with this text unless -u or -i leaves what is there.
  std::string refused_unless_left;
};

struct Plan {
  std::vector<CopyJob> jobs;
  // The command cannot run at all; with_usage: "Try ..." follows.
  std::string error;
  bool with_usage = false;
  // Said before the copy (unless quiet).
  std::vector<std::string> warnings;
};

Plan MakePlan(const CommandLine& line);

// The checks cp makes before each source, in the order the sources are
// copied: they see what earlier sources made.
class JobChecks {
 public:
  enum class Verdict { kCopy, kRefused, kSkipped };
  struct Result {
    Verdict verdict = Verdict::kCopy;
    std::string text;          // kRefused: the error; kSkipped: the warning, if any
    bool unless_left = false;  // kRefused: unless -u or -i leaves the entry
  };

  explicit JobChecks(const CommandLine& line) : line_(line) {}

  // Settles what job copies and where, or refuses it.
  Result Check(CopyJob* job) const;
  // Remembers what job made at its destination, for the sources after it.
  void Remember(const CopyJob& job);

 private:
  Result CheckMadeBefore(const CopyJob& job) const;

  struct Created {
    std::string source;  // the source's path, its directory resolved
    bool symlink;        // a link was made there
    bool directory;      // a directory was copied there
  };
  const CommandLine& line_;
  std::map<std::string, Created> made_;
  // The files named as sources so far: by name (NamedPath) and inode.
  mutable std::set<std::tuple<std::string, dev_t, ino_t>> sources_;
};

// --parents: the directories of a job's source name under the target.
// When the job's own directory is missing, MakeParents makes those missing
// (private until FinishParents; each said, "a -> d/a", with -v) and, when
// mode, owner or times are kept, takes those already there too;
// FinishParents gives each its source's times, owner and mode (a made one
// its mode in any case) once the job's copy has filled them.
// Whether the name path is made in the current directory: a relative
// link's text reads the same from there.
bool InCurrentDirectory(const std::string& path);

struct MadeParent {
  std::string dest;
  std::string source_path;
  struct stat source;
  bool made = false;
  mode_t mode = 0;  // the mode it ends with
};
// *error: why a source directory could not be looked at (the job goes no
// further).
std::vector<MadeParent> MakeParents(const CommandLine& line, const CopyJob& job, mode_t umask,
                                    const std::function<void(const std::string&)>& say, std::string* error);
void FinishParents(const CommandLine& line, const std::vector<MadeParent>& made);

// The name a source gets inside a target directory: its last element,
// trailing slashes aside ("." for "dir/.").
std::string SourceName(const std::string& src);

}  // namespace treecopy_cli
