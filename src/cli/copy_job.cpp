#include "src/cli/copy_job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "src/cli/messages.h"
#include "src/cli/overwrite.h"
#include "src/cli/plan.h"
#include "src/cli/quote.h"
#include "src/cli/signals.h"
#include "src/cli/special_files.h"
#include "treecopy/path.h"

namespace treecopy_cli {

namespace {

using treecopy::Attribute;
using treecopy::Done;
using treecopy::Error;
using treecopy::FileStatus;
using treecopy::Why;

// Without --preserve=mode, as cp: a new entry gets the source's bits 0777
// less the file-creation mask (set-user-ID and set-group-ID dropped), or
// with --no-preserve=mode 0666 for a file and 0777 for a directory less the
// mask; an existing one keeps its own.
treecopy::PermissionControlFunc ModeLessMask(mode_t mask, bool default_modes) {
  return [mask, default_modes](const FileStatus& source, const std::string& dest) -> treecopy::PermissionDecision {
    // As cp: a directory keeps its sticky bit, a file does not; a pipe or
    // a node made anew keeps every bit.
    const bool dir = S_ISDIR(source.Mode());
    const bool node = !dir && !S_ISREG(source.Mode());
    const mode_t kept = source.Mode() & (node ? 07777 : dir ? 01777 : 0777);
    const mode_t base = !default_modes ? kept : dir ? 0777 | (kept & S_ISVTX) : 0666;
    const mode_t mode = base & ~mask;
    if (dir) {
      // Writable by its maker until its entries are in.
      if (::mkdir(dest.c_str(), 0700) != 0) {
        const int err = errno;
        struct stat st;
        if (err == EEXIST && ::stat(dest.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return {treecopy::PermissionFinisher(), Error::Path("mkdir", dest, err)};
      }
    }
    return {treecopy::PermissionFinisher::Chmod(dest, mode), Error()};
  };
}

Error OnAttributeError(Run& run, const CopyJob& job, const std::string& src, const std::string& dest, Attribute what,
                       Error error) {
  const CommandLine& line = run.line;
  // A user who may not give files away keeps them, silently even when
  // ownership is asked for by name, as cp: at least the group is kept,
  // where the user belongs to it.
  const bool not_allowed = error.errnum() == EPERM || error.errnum() == EINVAL;
  if (what == Attribute::Owner && !run.can_chown && (!line.required.ownership || not_allowed)) {
    struct stat st;
    if (::lstat(src.c_str(), &st) == 0) (void)::lchown(dest.c_str(), static_cast<uid_t>(-1), st.st_gid);
    return Error();
  }
  // The mounted volume's root and the like: the user may fill it, not own it.
  if (job.dest_was_dir && dest == job.dest) {
    const JobNames names(job);
    run.report.Warn(CpMessage(names.Src(src), names.Dest(dest), names.Shown(std::move(error)), line.preserve.mode));
    return Error();
  }
  if (what == Attribute::Xattrs && !line.required.xattr) return Error();
  // Someone else's file written over: as cp, whose times come before the
  // mode, the failure reported is the times' (which fail the same way).
  if (what == Attribute::Mode && error.errnum() == EPERM && !line.required.mode && line.preserve.timestamps) {
    return Error();
  }
  return error;
}

// " (backup: 'NAME')" after a -v line, when a backup was made.
std::string BackupNote(const std::string& backup) { return backup.empty() ? "" : " (backup: " + Quote(backup) + ")"; }

// A directory met again through a later source: as cp, not copied twice.
// Whether st is a file whose names -u with hard links kept decides
// together: one of more names, or any file where named links are followed
// (it may be met again through one).
bool InUpdatedGroup(const CommandLine& line, const struct stat& st) {
  return line.update == Update::kOlder && line.preserve.links && S_ISREG(st.st_mode) &&
         (st.st_nlink > 1 || FollowsLinks(line, true));
}

// Whether -u leaves dest: it is there, and not older than the source st.
bool LeftByUpdate(const struct stat& st, const std::string& dest) {
  struct stat there;
  if (::lstat(dest.c_str(), &there) != 0 || S_ISDIR(there.st_mode)) return false;
  if (there.st_mtim.tv_sec != st.st_mtim.tv_sec) return there.st_mtim.tv_sec > st.st_mtim.tv_sec;
  return there.st_mtim.tv_nsec >= st.st_mtim.tv_nsec;
}

// Whether dest is another name of the source file st.
bool IsTheSourceItself(const struct stat& st, const std::string& dest) {
  struct stat there;
  return ::lstat(dest.c_str(), &there) == 0 && there.st_dev == st.st_dev && there.st_ino == st.st_ino;
}

// Whether the directory src, links on its way resolved, lies inside the
// job's top destination: with links followed everywhere, a link can lead
// the walk into what it is making, and copying that into itself would
// never end.
bool InsideDestination(const CopyJob& job, const std::string& src) {
  auto real = [](const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    return resolved ? std::string(resolved.get()) : std::string();
  };
  const std::string inner = real(src), outer = real(job.dest);
  if (inner.empty() || outer.empty()) return false;
  return outer == "/" || inner == outer || (inner.starts_with(outer) && inner[outer.size()] == '/');
}

// Whether src and dest name one directory entry (not only one file).
bool SameEntry(const std::string& src, const std::string& dest) {
  auto last = [](const std::string& path) { return std::string_view(path).substr(path.rfind('/') + 1); };
  struct stat a, b;
  return last(src) == last(dest) && ::stat(treecopy::ParentPath(src).c_str(), &a) == 0 &&
         ::stat(treecopy::ParentPath(dest).c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// dest made a hard link to first, in place of what stands there.
Error LinkInPlace(const std::string& first, const std::string& dest) {
  struct stat a, b;
  if (::lstat(first.c_str(), &a) == 0 && ::lstat(dest.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
      a.st_ino == b.st_ino) {
    return Error();
  }
  if (::unlink(dest.c_str()) != 0 && errno != ENOENT) return Error::Path("unlink", dest, errno).About("unlinkat", dest);
  if (::link(first.c_str(), dest.c_str()) != 0)
    return Error::Paths("link", first, dest, errno).About("link", dest, first);
  return Error();
}

Error RefusedAgain(const std::string& dest, const std::string& first) {
  return Error::Text("will not create hard link " + Quote(dest) + " to directory " + Quote(first));
}

// -x: a directory on another file system is made, empty, with its mode.
void MakeMountPoint(Run& run, const FileStatus& status, const std::string& dest) {
  const mode_t mode = run.line.preserve.mode ? status.Mode() & 07777 : status.Mode() & 0777 & ~run.umask;
  if (run.line.dry_run || ::mkdir(dest.c_str(), mode) != 0) return;
  (void)::chmod(dest.c_str(), mode);
  const struct stat* st = status.Sys();
  if (st == nullptr) return;
  if (run.line.preserve.ownership) (void)::lchown(dest.c_str(), st->st_uid, st->st_gid);
  if (run.line.preserve.timestamps) {
    const struct timespec times[2] = {st->st_atim, st->st_mtim};
    (void)::utimensat(AT_FDCWD, dest.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
}

// --delete-excluded: what stands at an excluded entry's destination goes.
void RemoveExcluded(Run& run, const JobNames& names, const std::string& dest) {
  treecopy::Removal removal{[&run, &names](const std::string& path) { run.report.Removed(names.Dest(path)); },
                            run.line.dry_run};
  if (!run.line.verbose && !run.line.dry_run) removal.removed = nullptr;
  if (Error error = treecopy::RemoveTree(dest, removal)) run.report.EntryFailed(dest, dest, names.Shown(error));
}

// --copy-contents: a named pipe in a tree gives what it reads to a regular
// file, copied as the job copies files (it waits for a writer, as cp does).
void CopyPipeContents(Run& run, const CopyJob& job, const JobNames& names, const struct stat& st,
                      const std::string& src, const std::string& dest, const std::string& backup) {
  treecopy::Options options = JobOptions(run, job, backup.empty() ? "" : names.Dest(backup));
  options.FS = ContentsOf(src, st);
  options.NumOfWorkers = 0;
  options.Skip = nullptr;
  if (Error error = treecopy::Copy(src, dest, options)) {
    run.report.EntryFailed(names.Src(src), names.Dest(dest), names.Shown(std::move(error)));
  }
}

// Left out because the hook dealt with the entry itself (made it, or
// reported its failure): neither skipped nor copied.
treecopy::FlagResult Handled() {
  treecopy::FlagResult handled(true);
  handled.why = Why::None;
  return handled;
}

// A job's entry below the top: left out when excluded (or, with -n, when
// something is there already); what stands in its way backed up.
treecopy::FlagResult Skip(Run& run, const CopyJob& job, const JobNames& names, const FileStatus& status,
                          const std::string& src, const std::string& dest) {
  const dev_t top_device = job.status.st_dev;
  // What a followed link leads to is asked about too, under its own path:
  // the link was announced already.
  const std::string_view relative = RelativeTo(names.source, src);
  const bool is_dir = S_ISDIR(status.Mode());
  // Met again through links followed everywhere (-L): copied again, as cp.
  if (run.directories.on && is_dir && status.Sys() != nullptr && run.line.follow != FollowLinks::kAlways) {
    if (std::string first = run.directories.Meet(*status.Sys(), names.Dest(dest), false); !first.empty()) {
      run.report.EntryFailed(names.Src(src), names.Dest(dest), RefusedAgain(names.Dest(dest), first));
      return Handled();  // reported: the walk goes on
    }
  }
  if (is_dir && FollowsLinks(run.line, false) && src != names.source && InsideDestination(job, src)) {
    run.report.EntryFailed(names.Src(src), names.Dest(dest),
                           Error::Text("cannot copy a directory, " + Quote(job.src) + ", into itself, " +
                                       Quote(job.dest)));
    return Handled();
  }
  struct stat st;
  if (run.excludes.Match(relative, is_dir)) {
    if (run.line.delete_excluded && ::lstat(dest.c_str(), &st) == 0) RemoveExcluded(run, names, dest);
    treecopy::FlagResult excluded(true);
    excluded.why = Why::Excluded;
    return excluded;
  }
  if (run.line.one_file_system && is_dir && status.Sys() != nullptr && status.Sys()->st_dev != top_device) {
    MakeMountPoint(run, status, dest);
    return Handled();
  }
  treecopy::FlagResult answer(false);
  if (!is_dir && status.Sys() != nullptr && InUpdatedGroup(run.line, *status.Sys())) {
    std::string first;
    switch (run.updated_groups.Meet(*status.Sys(), dest, LeftByUpdate(*status.Sys(), dest), &first)) {
      case UpdatedGroups::Then::kDecide:
        break;
      case UpdatedGroups::Then::kCopy:
        return answer;
      case UpdatedGroups::Then::kLink:
        if (Error error = LinkInPlace(first, dest)) run.report.EntryFailed(names.Src(src), names.Dest(dest), error);
        return Handled();
    }
  }
  // A link the walk follows: what it leads to is asked about in its turn
  // (and one that leads nowhere fails before anything is decided).
  if (S_ISLNK(status.Mode()) && FollowsLinks(run.line, false)) return answer;
  // A relative link made anywhere but in the current directory fails
  // before anything is decided (nothing backed up or removed for it).
  if (run.line.symbolic_link && !src.starts_with('/') && !InCurrentDirectory(dest)) return answer;
  // The source itself at dest: refused by the copy before anything is
  // asked, unless it is another name of the source that a backup or a
  // removal first moves out of the way, as cp moves it.
  const auto moved_aside = [&] {
    return (run.line.backup != Backup::kNone || run.line.remove_destination) && !SameEntry(src, dest);
  };
  if (!is_dir && status.Sys() != nullptr && DecidesOverwrites(run.line) &&
      (!IsTheSourceItself(*status.Sys(), dest) || moved_aside())) {
    Overwrite overwrite = BeforeOverwrite(run.line, run.report, *status.Sys(), names.Src(src), dest, names.Dest(dest));
    if (overwrite.error) {
      run.report.EntryFailed(names.Src(src), names.Dest(dest), overwrite.error);
      return Handled();
    }
    if (overwrite.skip) return {true};
    answer.backup = std::move(overwrite.backup);
  }
  if (run.line.copy_contents && run.line.recursive && S_ISFIFO(status.Mode()) && status.Sys() != nullptr &&
      !run.line.dry_run) {
    // Its own copy reports it.
    CopyPipeContents(run, job, names, *status.Sys(), src, dest, answer.backup);
    return Handled();
  }
  return answer;
}

// --debug: how a file's bytes went, after the -v line (given here unless
// -v gives it).
std::string DebugLine(const CommandLine& line, const std::string& src, const std::string& dest,
                      const treecopy::FileDataReport& how, treecopy::Clone clone) {
  std::string text = line.verbose ? "" : Quote(src) + " -> " + Quote(dest) + "\n";
  if (how.unchanged) return text + "unchanged: left as it is";
  if (how.attributes_only) return text + "attributes only: no data copied";
  text += "copy offload: ";
  text += how.kernel_copy ? "yes" : how.cloned ? "avoided" : "no";
  text += ", reflink: ";
  text += how.cloned ? "yes" : clone == treecopy::Clone::Never ? "no" : "unsupported";
  text += ", sparse detection: ";
  text += how.holes ? "SEEK_HOLE" : "no";
  return text;
}

// Re-runs and mirrors replace a changed file whole, as a reader of the
// destination expects of them; plain cp forms write in place, as cp.
bool RenamesChangedFiles(const CommandLine& line) {
  return (line.skip_unchanged || line.delete_extra) && !line.inplace;
}

// A dry run's word for what would become of an entry.
const char* PlannedWord(Done what) {
  switch (what) {
    case Done::WrittenOver:
      return "replace";
    case Done::Merged:
      return "merge";
    case Done::LeftOut:
      return "leave";
    default:
      return "create";
  }
}

// What the library reports of one entry, as the command line tells it: -v
// and --debug lines, a dry run's plan, the counts of what was removed, left
// out and backed up, and failures. top_backup: the backup made of the
// call's top destination before the call.
void ReportEntry(Run& run, const JobNames& names, const std::string& top_backup, treecopy::Clone clone,
                 const treecopy::EntryReport& r) {
  const CommandLine& line = run.line;
  Report& report = run.report;
  // A file left as it was shows only under --debug (nearly every file of a
  // re-run: no names are built for it).
  if (r.what == Done::Unchanged && r.backup.empty() && !line.debug) return;
  if (r.what == Done::Removed) {
    report.Removed(names.Dest(r.dest), line.verbose || line.dry_run);
    return;
  }
  if (r.what == Done::LeftOut && r.why == Why::Kept) {
    // --delete: a directory the source lacks, left for the excluded names
    // in it (rsync says "cannot delete non-empty directory").
    report.Warn("cannot remove " + Quote(names.Dest(r.dest)) + ": it holds excluded entries");
    return;
  }
  const std::string src = names.Src(r.src);
  const std::string dest = names.Dest(r.dest);
  const std::string backup = !r.backup.empty() ? names.Dest(r.backup) : r.dest == names.dest ? top_backup : "";
  if (!r.backup.empty()) report.BackedUp(dest, backup);
  switch (r.what) {
    case Done::Failed:
      // A file a stop cut short is no failure: the stop's message names it.
      if (r.error.errnum() == ECANCELED && run.stop.stop_requested()) {
        // A file written under a temporary name was never cut short: the
        // old one stays whole where it was.
        if (!RenamesChangedFiles(line)) NoteCutShort(dest);
      } else {
        report.EntryFailed(src, dest, names.Shown(r.error));
        if (line.fail_fast) run.stop.request_stop();
      }
      return;
    case Done::LeftOut:
      if (r.why == Why::Skipped || r.why == Why::Excluded) report.Skipped(src, dest);
      if (r.why == Why::DirectoryLeft && r.dry_run) report.Planned(src, dest, PlannedWord(r.what));
      return;
    case Done::Unchanged:
      break;
    default:
      if (r.dry_run) {
        report.Planned(src, dest, PlannedWord(r.what));
      } else if (line.verbose && r.what != Done::Merged) {
        // As cp -v: what was written, never a directory merged into.
        std::string text = Quote(src) + " -> " + Quote(dest) + BackupNote(backup);
        if (line.debug && r.file_data) {
          text += '\n';
          text += DebugLine(line, src, dest, r.bytes, clone);
        }
        report.Out(text);
        return;
      }
      break;
  }
  if (line.debug && r.file_data && (!r.dry_run || r.what == Done::Unchanged)) {
    report.Out(DebugLine(line, src, dest, r.bytes, clone));
  }
}

// A link named on the command line and followed was resolved before the
// copy; below it, links are followed with -L only.
treecopy::SymlinkAction OnSymlink(const CommandLine& line) {
  return FollowsLinks(line, false) ? treecopy::FollowSymlink : treecopy::RecreateSymlink;
}

// A set-group-ID directory as the top destination (a volume given to a
// group) keeps its owner, group and mode.
bool KeepsVolumeRoot(const CommandLine& line, const CopyJob& job) {
  struct stat st;
  return job.dest_was_dir && (line.preserve.ownership || line.preserve.mode) && ::stat(job.dest.c_str(), &st) == 0 &&
         (st.st_mode & S_ISGID) != 0;
}

// The part of path below top ("" for top itself), or none when path is
// neither; both cleaned, as the library's paths are.
std::optional<std::string_view> Below(std::string_view top, std::string_view path) {
  if (path == top) return std::string_view();
  if (top == ".") {
    if (path.starts_with('/') || path == ".." || path.starts_with("../")) return std::nullopt;
    return path;
  }
  if (top == "/") return path.starts_with('/') ? std::optional(path.substr(1)) : std::nullopt;
  if (path.size() <= top.size() || !path.starts_with(top) || path[top.size()] != '/') return std::nullopt;
  return path.substr(top.size() + 1);
}

// Whether a source of the run other than names' copies to path or into it
// (path holds its destination): what --delete keeps for it. One lstat per
// other source whose destination holds path.
bool HeldByAnotherSource(const Run& run, const JobNames& names, const std::string& src, const std::string& path) {
  if (run.mirrored.empty()) return false;
  // Inside what this source puts an entry of another kind in place of (a
  // file where a directory stood): the later source wins, whatever others
  // hold there.
  if (const auto below = Below(names.dest, path); below && below->find('/') != std::string_view::npos) {
    const std::string parent = names.source + "/" + treecopy::ParentPath(*below);
    struct stat st;
    if (::lstat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  for (const Mirrored& other : run.mirrored) {
    if (other.dest == names.dest && other.src == src) continue;
    if (const auto below = Below(other.dest, path)) {
      const std::string there = below->empty() ? other.src : other.src + "/" + std::string(*below);
      struct stat st;
      if (::lstat(there.c_str(), &st) == 0) return true;
    } else if (Below(path, other.dest)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string DirectoriesCopied::Meet(const struct stat& st, const std::string& dest, bool named) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!named) {
    const auto it = seen_.find({st.st_dev, st.st_ino});
    return it == seen_.end() || it->second.first == job ? "" : it->second.second;
  }
  const auto [it, first] = seen_.try_emplace({st.st_dev, st.st_ino}, job, dest);
  return first || it->second.first == job ? "" : it->second.second;
}

UpdatedGroups::Then UpdatedGroups::Meet(const struct stat& st, const std::string& dest, bool leaving,
                                        std::string* first) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto [it, met_first] = first_.try_emplace({st.st_dev, st.st_ino}, leaving ? dest : "");
  if (met_first) return Then::kDecide;
  if (it->second.empty()) return Then::kCopy;
  *first = it->second;
  return Then::kLink;
}

JobNames::JobNames(const CopyJob& job)
    : source(treecopy::CleanPath(job.source)),
      dest(treecopy::CleanPath(job.through.empty() ? job.dest : job.through)),
      job_(&job) {}

std::string JobNames::Src(const std::string& path) const {
  return path == job_->source ? job_->src : Shown(path, source, job_->src);
}

std::string JobNames::Dest(const std::string& path) const {
  return path == job_->dest ? job_->dest : Shown(path, dest, job_->dest);
}

std::string JobNames::Path(const std::string& path) const {
  const std::string shown = Src(path);
  return shown != path ? shown : Dest(path);
}

Error JobNames::Shown(Error error) const {
  if (error.path().empty()) return error;
  const std::string op = error.operation();
  const std::string path = Path(error.path());
  // A new link's text is what it is, not a path of the copy.
  const std::string other = op == "symlink" ? error.other_name() : Path(error.other_name());
  return std::move(error).About(op, path, other);
}

std::string JobNames::Shown(const std::string& path, const std::string& top, const std::string& named) {
  if (path.compare(0, top.size(), top) != 0) return path;
  if (path.size() == top.size()) return named;
  if (path[top.size()] != '/' && top != "/") return path;
  // One slash between the named top and the rest, however many it ends with.
  std::string base = named;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + (base == "/" ? "" : "/") + path.substr(top.size() + (top == "/" ? 0 : 1));
}

// What is kept and made: the one place the command line's -a, -p,
// --preserve, -n, -f, -H/-L and the rest become the library's options.
treecopy::Keep KeptBy(Run& run, const CopyJob& job) {
  const CommandLine& line = run.line;
  treecopy::Keep keep;
  // An ACL extends the mode, as cp keeps it.
  keep.attributes = line.preserve.xattr  ? treecopy::ExtendedAttributes::All
                    : line.preserve.mode ? treecopy::ExtendedAttributes::Acls
                                         : treecopy::ExtendedAttributes::None;
  // As cp: a file met again through a followed link is another of its
  // names; so is a file named twice on the command line (once through a link).
  const bool followed = FollowsLinks(line, false) || !S_ISDIR(job.status.st_mode);
  keep.names = !line.preserve.links ? treecopy::HardLinks::Separate
               : followed           ? treecopy::HardLinks::LinkedAndFollowed
                                    : treecopy::HardLinks::Linked;
  keep.memory = run.hard_links;
  // Another source may name one of them again.
  keep.names_kept_met = run.several_sources;
  // cp and rsync fail a name they may not link.
  keep.refused_link_fails = true;
  // Links and pipes keep what is kept of files: their owner, their times to
  // the nanosecond; a pipe its whole mode when modes are kept, else the
  // mode a new file would get.
  keep.links_and_pipes = treecopy::LinksAndPipes::LikeFiles;
  // As cp: new directories in a set-group-ID directory (a volume with a
  // group of its own) stay set-group-ID.
  keep.inherited_setgid = true;
  // With the mode kept, cp sets a mode with special bits exactly, and the
  // inherited bit goes.
  keep.exact_special_modes = line.preserve.mode;
  return keep;
}

// How files' bytes go: --reflink, --sparse, --attributes-only,
// --skip-unchanged and --checksum.
treecopy::FileData DataBy(Run& run) {
  const CommandLine& line = run.line;
  treecopy::FileData data;
  data.clone = line.reflink == Reflink::kAlways ? treecopy::Clone::Always
               : line.reflink == Reflink::kAuto ? treecopy::Clone::Auto
                                                : treecopy::Clone::Never;
  data.holes = line.sparse == Sparse::kAlways  ? treecopy::Holes::Made
               : line.sparse == Sparse::kNever ? treecopy::Holes::Filled
                                               : treecopy::Holes::Kept;
  data.attributes_only = line.attributes_only;
  data.unchanged = !line.skip_unchanged ? treecopy::Unchanged::Rewritten
                   : line.checksum      ? treecopy::Unchanged::SameContents
                                        : treecopy::Unchanged::SameSizeAndTime;
  return data;
}

treecopy::Options JobOptions(Run& run, const CopyJob& job, const std::string& top_backup) {
  const CommandLine& line = run.line;
  treecopy::Options o;
  o.NumOfWorkers = line.jobs > 1 ? line.jobs : 0;
  o.PermissionControl = line.preserve.mode ? treecopy::PreservePermission : ModeLessMask(run.umask, line.default_modes);
  o.PreserveOwner = line.preserve.ownership;
  o.PreserveTimes = line.preserve.timestamps;
  o.keep = KeptBy(run, job);
  o.nodes = treecopy::Nodes::MadeAnew;
  o.existing.replace = true;
  o.existing.by_rename = RenamesChangedFiles(line);
  // As cp: a file written over keeps its mode unless the mode is kept.
  o.existing.keep_file_mode = !line.preserve.mode;
  o.existing.remove_unwritable = line.force && line.existing != Existing::kSkip;
  o.existing.keep_top = KeepsVolumeRoot(line, job);
  o.existing.refuse_dir_links = !line.keep_directory_symlink;
  // As cp: where links are followed (with -H, a pipe, socket or device
  // named on the command line), one is made only where nothing stands,
  // unless asked to remove what does.
  const bool named_node = line.follow == FollowLinks::kNamedOnly && !S_ISDIR(job.status.st_mode);
  o.existing.nodes_replace =
      !(line.follow == FollowLinks::kAlways || named_node) || line.remove_destination || line.delete_extra;
  o.existing.links_to_source = LinksToSource(line);
  o.Sync = line.fsync;
  o.made = line.hard_link       ? treecopy::Made::HardLinks
           : line.symbolic_link ? treecopy::Made::SymbolicLinks
                                : treecopy::Made::Copies;
  o.data = DataBy(run);
  // One question at a time, in the order of the walk.
  if (line.existing == Existing::kAsk) o.NumOfWorkers = 0;
  // Devices in a tree give their bytes to regular files.
  if (line.copy_contents && line.recursive) {
    o.nodes = treecopy::Nodes::CopiedAsFiles;
  }
  o.Counters = run.counters;
  o.Stop = run.stop.get_token();
  if (job.contents) o.FS = ContentsOf(job.source, job.status);
  o.DryRun = line.dry_run;
  // As cp says it; a mirror lets a vanished entry go, as rsync does.
  o.FailVanished = !line.delete_extra;
  o.OnEntry = [&run, names = JobNames(job), top_backup, clone = o.data.clone](const treecopy::EntryReport& r) {
    ReportEntry(run, names, top_backup, clone, r);
  };
  o.OnSymlink = [&line](const std::string&) { return OnSymlink(line); };
  // Failures were reported with their entries: the walk goes on.
  o.OnError = [](const std::string&, const std::string&, Error) { return Error(); };
  o.OnAttributeError = [&run, &job](const std::string& src, const std::string& dest, Attribute what, Error error) {
    return OnAttributeError(run, job, src, dest, what, std::move(error));
  };
  if (!run.excludes.empty() || run.directories.on || DecidesOverwrites(line) || line.one_file_system ||
      (line.copy_contents && line.recursive) || (FollowsLinks(line, false) && line.recursive)) {
    o.Skip = [&run, &job, names = JobNames(job)](const FileStatus& status, const std::string& src,
                                                 const std::string& dest) {
      return Skip(run, job, names, status, src, dest);
    };
  }
  if (line.delete_extra) {
    o.existing.remove_extra = true;
    // Excluded names are neither copied nor removed; nor are those another
    // source copies.
    const bool keeps_excluded = !line.delete_excluded && !run.excludes.empty();
    if (keeps_excluded || !run.mirrored.empty()) {
      o.existing.keep_extra = [&run, keeps_excluded, names = JobNames(job), src = job.src](const std::string& dest,
                                                                                           bool is_dir) {
        return (keeps_excluded && run.excludes.Match(RelativeTo(names.dest, dest), is_dir)) ||
               HeldByAnotherSource(run, names, src, dest);
      };
    }
  }
  if (line.on_existing_dir != ExistingDir::kMerge) {
    const auto action =
        line.on_existing_dir == ExistingDir::kReplace ? treecopy::ReplaceDir : treecopy::LeaveDirUntouched;
    o.OnDirExists = [action](const std::string&, const std::string&) { return action; };
  }
  return o;
}

namespace {

// A later name of a file whose first name -u left (in this or an earlier
// job) is linked to what was left, as cp links it: true, done. *copied: its
// first name was copied, and it goes with its copy (-u is not asked).
bool SettledByGroup(Run& run, const CopyJob& job, bool* copied) {
  if (S_ISDIR(job.status.st_mode) || job.write_through || !InUpdatedGroup(run.line, job.status)) return false;
  std::string first;
  switch (run.updated_groups.Meet(job.status, job.dest, LeftByUpdate(job.status, job.dest), &first)) {
    case UpdatedGroups::Then::kDecide:
      return false;
    case UpdatedGroups::Then::kCopy:
      *copied = true;
      return false;
    case UpdatedGroups::Then::kLink:
      if (Error error = run.line.dry_run ? Error() : LinkInPlace(first, job.dest)) {
        run.report.EntryFailed(job.src, job.dest, error);
      }
      return true;
  }
  return false;
}

}  // namespace

bool CopyOne(Run& run, const CopyJob& named_job) {
  const CommandLine& line = run.line;
  CopyJob job = named_job;
  // The top of "SRC/." or -T is the place copied into, never one to leave.
  if (job.dest_was_dir && job.into_directory && line.on_existing_dir == ExistingDir::kLeave) {
    run.report.Skipped(job.src, job.dest);
    return true;
  }
  std::string backup;
  // -f clears a backup's name for the link made there.
  if (job.backs_up_itself && line.force && (line.hard_link || line.symbolic_link) && !line.dry_run) {
    (void)::unlink(job.dest.c_str());
  }
  // A pipe or device written into is still left by -n, -u and -i (nothing
  // of it is backed up or removed).
  if (job.write_through && DecidesOverwrites(line)) {
    CommandLine deciding = line;
    deciding.backup = Backup::kNone;
    deciding.remove_destination = false;
    deciding.hard_link = deciding.symbolic_link = false;
    Overwrite overwrite = BeforeOverwrite(deciding, run.report, job.status, job.src, job.dest, job.dest);
    if (overwrite.error) {
      run.report.EntryFailed(job.src, job.dest, overwrite.error);
      return true;
    }
    if (overwrite.skip) {
      run.report.Skipped(job.src, job.dest);
      return true;
    }
  }
  bool group_copies = false;
  if (SettledByGroup(run, job, &group_copies)) return true;
  if (!S_ISDIR(job.status.st_mode) && !job.write_through && !job.backs_up_itself && !group_copies &&
      DecidesOverwrites(line)) {
    // What is refused unless left is not backed up or removed first.
    CommandLine deciding = line;
    if (!job.refused_unless_left.empty()) {
      deciding.backup = Backup::kNone;
      deciding.remove_destination = false;
      deciding.hard_link = deciding.symbolic_link = false;
    }
    Overwrite overwrite = BeforeOverwrite(deciding, run.report, job.status, job.src, job.dest, job.dest);
    if (overwrite.error) {
      run.report.EntryFailed(job.src, job.dest, overwrite.error);
      return true;
    }
    if (overwrite.skip) {
      run.report.Skipped(job.src, job.dest);
      return true;
    }
    if (!job.refused_unless_left.empty()) {
      run.report.Failed(job.refused_unless_left, job.src, job.dest);
      return true;
    }
    backup = overwrite.backup;
    if (!backup.empty()) run.report.BackedUp(job.dest, backup);
  }
  if (job.dest_was_dir && line.on_existing_dir == ExistingDir::kReplace) {
    treecopy::Removal removal{[&run](const std::string& path) { run.report.Removed(path); }, line.dry_run};
    if (!line.verbose && !line.dry_run) removal.removed = nullptr;
    if (Error error = treecopy::RemoveContents(job.dest, removal)) {
      run.report.EntryFailed(job.src, job.dest, error);
      return true;
    }
  }
  if (job.write_through && line.dry_run) {
    run.report.Planned(job.src, job.dest, "replace");
    return true;
  }
  if (job.write_through) {
    // Written by the command line itself, not by the library's copy.
    if (line.verbose) run.report.Out(Quote(job.src) + " -> " + Quote(job.dest) + BackupNote(backup));
    std::vector<Error> failed;
    if (Error error = WriteThrough(job.source, job.dest, line.reflink == Reflink::kAlways, run.counters)) {
      failed.push_back(std::move(error));
    } else if (line.required.xattr) {
      failed = SetUserXattrs(job.source, job.dest);
    }
    for (Error& error : failed) run.report.EntryFailed(job.src, job.dest, JobNames(job).Shown(std::move(error)));
    return true;
  }
  // A directory named on the command line and met again through a link
  // that -L or -H followed is copied again, as cp copies it.
  const bool followed_again = line.follow == FollowLinks::kAlways || line.follow == FollowLinks::kNamedOnly;
  if (run.directories.on && S_ISDIR(job.status.st_mode) && !followed_again) {
    if (std::string first = run.directories.Meet(job.status, job.dest, true); !first.empty()) {
      run.report.EntryFailed(job.src, job.dest, RefusedAgain(job.dest, first));
      return true;
    }
  }
  const treecopy::Options options = JobOptions(run, job, backup);
  if (options.existing.keep_top) {
    run.report.Warn("keeping the owner, group and mode of set-group-ID directory " + Quote(job.dest));
  }
  Error error = treecopy::Copy(job.source, job.through.empty() ? job.dest : job.through, options);
  if (error && error.errnum() == ECANCELED) return false;
  if (error) run.report.EntryFailed(job.src, job.dest, JobNames(job).Shown(std::move(error)));
  return true;
}

}  // namespace treecopy_cli
