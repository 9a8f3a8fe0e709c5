/*
 * Lists what a copy would touch by walking the source tree depth first, only reading it. DryRun
 * starts Walk at the job's source, marked as named; Walk stats an entry, reports the pair, then
 * lists a directory through ListNames and calls itself for each name the excludes let through. A
 * failure goes to the report and ends only its own branch, so siblings still get their lines.
 */
#include "src/cli/dry_run.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "src/cli/messages.h"
#include "src/cli/quote.h"
#include "treecopy/path.h"

namespace treecopy_cli {

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Entry paths as the copy itself names them (cleaned).
std::string Join(const std::string& dir, const std::string& name) { return treecopy::JoinPath(dir, name); }

// Lists path in name order; false with the reason when it cannot.
bool ListNames(const std::string& path, std::vector<std::string>* names, int* err) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
  if (!dir) {
    *err = errno;
    return false;
  }
  while (const struct dirent* entry = ::readdir(dir.get())) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names->push_back(entry->d_name);
  }
  // readdir promises no order, so sorting by bytes is what makes two runs over the same tree print
  // alike.
  std::sort(names->begin(), names->end());
  return true;
}

void Walk(const CommandLine& line, const Excludes& excludes, const CopyJob& job, const std::string& src,
          const std::string& dest, bool named, int depth, Report& report) {
  struct stat st;
  // Below the named source only kAlways follows links. By default a named link is followed in a
  // plain copy but not in a recursive one, where it prints as a single entry and is not entered.
  const bool follow = line.follow == FollowLinks::kAlways || (named && line.follow == FollowLinks::kNamedOnly) ||
                      (named && line.follow == FollowLinks::kDefault && !line.recursive);
  if ((follow ? ::stat(src.c_str(), &st) : ::lstat(src.c_str(), &st)) != 0) {
    // Kept at once, since building the message may change errno.
    const int err = errno;
    report.Failed("cannot stat " + Quote(src) + ": " + Strerror(err));
    return;
  }
  report.Out(Quote(src) + " -> " + Quote(dest));
  if (!S_ISDIR(st.st_mode) || !line.recursive) return;
  // Ends the recursion when followed links lead back up the tree. The entry itself has already
  // been printed.
  if (depth > 4096) {
    report.Failed("too deep: " + Quote(src));
    return;
  }
  std::vector<std::string> names;
  int err = 0;
  if (!ListNames(src, &names, &err)) {
    report.Failed("cannot access " + Quote(src) + ": " + Strerror(err));
    return;
  }
  for (const std::string& name : names) {
    const std::string entry_src = Join(src, name);
    // Tested before the call, so an excluded directory drops out with its whole subtree, unread.
    if (excludes.Match(RelativeTo(treecopy::CleanPath(job.src), entry_src))) continue;
    Walk(line, excludes, job, entry_src, Join(dest, name), false, depth + 1, report);
  }
}

}  // namespace

void DryRun(const CommandLine& line, const Excludes& excludes, const CopyJob& job, Report& report) {
  Walk(line, excludes, job, job.src, job.dest, true, 0, report);
}

}  // namespace treecopy_cli
