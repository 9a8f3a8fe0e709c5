#include "src/cli/plan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "src/cli/overwrite.h"
#include "src/cli/quote.h"

namespace treecopy_cli {

namespace {

bool StatPath(const std::string& path, bool follow, struct stat* st) {
  return (follow ? ::stat(path.c_str(), st) : ::lstat(path.c_str(), st)) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return StatPath(path, true, &st) && S_ISDIR(st.st_mode);
}

std::string RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : std::string();
}

std::string Parent(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t cut = p.rfind('/');
  if (cut == std::string::npos) return ".";
  return cut == 0 ? "/" : p.substr(0, cut);
}

// Where dest is, or would be, with every link and dot resolved.
std::string ResolvedDest(const std::string& dest) {
  std::string real = RealPath(dest);
  if (!real.empty()) return real;
  std::string parent = RealPath(Parent(dest));
  if (parent.empty()) return "";
  return (parent == "/" ? "" : parent) + "/" + SourceName(dest);
}

// Where the name path is, its directory resolved and its last element not.
std::string NamedPath(const std::string& path) { return RealPath(Parent(path)) + "/" + SourceName(path); }

bool Inside(const std::string& inner, const std::string& outer) {
  if (inner.empty() || outer.empty()) return false;
  if (outer == "/") return true;
  return inner == outer ||
         (inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/');
}

bool SameEntry(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Where the chain of links at path ends: the first name that is no link
// (which may not exist), or "" with *err when it cannot be followed (ELOOP:
// it does not end).
std::string LinkChainEnd(std::string path, int* err) {
  for (int hop = 0; hop < 40; ++hop) {
    char text[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), text, sizeof text);
    if (n < 0 && (errno == EINVAL || errno == ENOENT)) return path;
    if (n < 0 || static_cast<size_t>(n) == sizeof text) {
      *err = n < 0 ? errno : ENAMETOOLONG;
      return "";
    }
    const std::string target(text, static_cast<size_t>(n));
    path = target.starts_with('/') ? target : Parent(path) + "/" + target;
  }
  *err = ELOOP;
  return "";
}

// Whether the link path leads through /proc (as /dev/stdout does): it names
// an open descriptor, which is written into, never replaced.
bool LeadsThroughProc(std::string path) {
  for (int hop = 0; hop < 40; ++hop) {
    if (path.rfind("/proc/", 0) == 0) return true;
    char text[4096];
    const ssize_t n = ::readlink(path.c_str(), text, sizeof text - 1);
    if (n < 0) return false;
    const std::string target(text, static_cast<size_t>(n));
    path = !target.empty() && target[0] == '/' ? target : Parent(path) + "/" + target;
  }
  return false;
}

// What a named source copies: itself, or where its links end when they are
// followed (by the real path, so that the copy reads what stat reads). A
// link that ends nowhere a path can name (a pipe behind /dev/stdin) is read
// through the link.
std::string Resolve(const CommandLine& line, CopyJob* job) {
  struct stat st;
  if (::lstat(job->src.c_str(), &st) != 0) return "cannot stat " + Quote(job->src) + ": " + std::strerror(errno);
  job->source = job->src;
  if (S_ISLNK(st.st_mode) && FollowsLinks(line, true)) {
    if (::stat(job->src.c_str(), &st) != 0) return "cannot stat " + Quote(job->src) + ": " + std::strerror(errno);
    const std::string real = RealPath(job->src);
    struct stat at_real;
    if (!real.empty() && ::lstat(real.c_str(), &at_real) == 0 && SameEntry(at_real, st)) {
      job->source = real;
    } else {
      job->contents = !S_ISDIR(st.st_mode);
    }
  }
  job->status = st;
  // Without -r, as cp: the bytes of a pipe or a device are copied, not the node.
  if (!line.recursive && !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) job->contents = true;
  return "";
}

// Whether the names a and b are one directory entry.
bool SameName(const std::string& a, const std::string& b) {
  struct stat pa, pb;
  return SourceName(a) == SourceName(b) && ::stat(Parent(a).c_str(), &pa) == 0 && ::stat(Parent(b).c_str(), &pb) == 0 &&
         SameEntry(pa, pb);
}

enum class SameFile { kFine, kRefused, kNothingToDo };

// cp's rules for a destination that may be the source itself, or lead to
// it, or be led to by it: checked before anything is changed. regular:
// the source's bytes are copied (its status is that of what it leads to).
SameFile SameFileRule(const CommandLine& line, const std::string& src, const std::string& dest, bool regular) {
  using enum SameFile;
  const bool deref = FollowsLinks(line, true);
  struct stat src_st, dst_st;
  if ((deref ? ::stat(src.c_str(), &src_st) : ::lstat(src.c_str(), &src_st)) != 0) return kFine;
  // A regular file is written through a link there; what is made anew, or
  // after the name is cleared, is looked at by the name.
  const bool by_name =
      !regular || line.symbolic_link || line.hard_link || line.backup != Backup::kNone || line.remove_destination;
  if ((by_name ? ::lstat(dest.c_str(), &dst_st) : ::stat(dest.c_str(), &dst_st)) != 0) return kFine;
  const bool same = SameEntry(src_st, dst_st);
  if (same && line.hard_link) return kNothingToDo;
  // The two names themselves, links not followed.
  struct stat src_name = src_st, dst_name = dst_st;
  bool same_name_entry = same;
  if (!deref) {
    if (S_ISLNK(src_st.st_mode) && S_ISLNK(dst_st.st_mode)) {
      const bool one_name = SameName(src, dest);
      if (!one_name && line.backup != Backup::kNone) return kFine;
      if (!one_name && same) return kNothingToDo;
      return one_name ? kRefused : kFine;
    }
  } else {
    if (!same || ::lstat(dest.c_str(), &dst_name) != 0 || ::lstat(src.c_str(), &src_name) != 0) return kFine;
    same_name_entry = SameEntry(src_name, dst_name);
    if (S_ISLNK(src_name.st_mode) && S_ISLNK(dst_name.st_mode) && line.remove_destination) return kFine;
  }
  // A backup keeps what is there, unless the two are one entry (or the
  // backup would leave a followed source link leading nowhere).
  if (line.backup != Backup::kNone) {
    if (same_name_entry) return SameName(src, dest) ? kRefused : kFine;
    return deref && S_ISLNK(src_name.st_mode) && !S_ISLNK(dst_name.st_mode) ? kRefused : kFine;
  }
  if (line.remove_destination) {
    if (S_ISLNK(dst_name.st_mode)) return kFine;
    if (same_name_entry && dst_name.st_nlink > 1 && !SameName(src, dest)) return kFine;
  }
  if (!S_ISLNK(src_name.st_mode) && !S_ISLNK(dst_name.st_mode)) {
    if (!SameEntry(src_name, dst_name)) return kFine;
    if (line.hard_link) return kNothingToDo;
  }
  if (line.symbolic_link && S_ISLNK(dst_name.st_mode)) return kFine;
  if (!deref) {
    struct stat src_end = src_name, dst_end = dst_name;
    if (S_ISLNK(src_name.st_mode) && ::stat(src.c_str(), &src_end) != 0) return kFine;
    if (S_ISLNK(dst_name.st_mode) && ::stat(dest.c_str(), &dst_end) != 0) return kFine;
    if (!SameEntry(src_end, dst_end)) return kFine;
    if (line.hard_link) return S_ISLNK(dst_name.st_mode) ? kFine : kNothingToDo;
  }
  return kRefused;
}

}  // namespace

bool InCurrentDirectory(const std::string& path) {
  struct stat parent, here;
  return Parent(path) == "." ||
         (::stat(Parent(path).c_str(), &parent) == 0 && ::stat(".", &here) == 0 && SameEntry(parent, here));
}

JobChecks::Result JobChecks::Check(CopyJob* job) const {
  auto refuse = [](std::string text) { return Result{Verdict::kRefused, std::move(text)}; };
  if (std::string error = Resolve(line_, job); !error.empty()) return refuse(error);
  // A symbolic link made names the source as the user wrote it.
  if (line_.symbolic_link) job->source = job->src;
  const std::string& src = job->src;
  const std::string& dest = job->dest;
  const struct stat& s = job->status;
  const bool src_dir = S_ISDIR(s.st_mode);
  if (src_dir && !line_.recursive) return refuse("-r not specified; omitting directory " + Quote(src));
  // A file named again, by the same name (before -n or -u look at
  // anything): warned about and left, unless backups are made. One name
  // is another where their directory and last element are.
  if (!src_dir && line_.backup == Backup::kNone && !sources_.insert({NamedPath(src), s.st_dev, s.st_ino}).second) {
    return {Verdict::kSkipped, "source file " + Quote(src) + " specified more than once"};
  }
  if (Result again = CheckMadeBefore(*job); again.verdict != Verdict::kCopy) {
    if (!again.unless_left) return again;
    job->refused_unless_left = std::move(again.text);
  }

  struct stat d, dl;
  const bool dest_exists = ::lstat(dest.c_str(), &dl) == 0;
  const bool dest_resolves = dest_exists && ::stat(dest.c_str(), &d) == 0;
  if (dest_exists && !dest_resolves) d = dl;
  job->dest_was_dir = dest_exists && S_ISDIR(d.st_mode);
  // Bytes are written for a regular file (or a pipe read as one); anything
  // else is made anew, and takes the place of a link at the destination.
  const bool bytes = S_ISREG(s.st_mode) || job->contents;
  const struct stat& there = bytes || src_dir ? d : dl;
  const bool links = line_.hard_link || line_.symbolic_link;
  // -n leaves what is there before its kind is looked at (a directory
  // source is never left). Where bytes are to be written through, a link
  // that leads nowhere is nothing there, as cp looks.
  const bool by_name = !bytes || links || line_.backup != Backup::kNone || line_.remove_destination;
  if (line_.existing == Existing::kSkip && (by_name ? dest_exists : dest_resolves) && !src_dir) {
    return {Verdict::kSkipped, ""};
  }
  // A file copied onto its own name with --force and a backup goes to the
  // backup's name instead, as a new file beside it (cp's way of backing up
  // a file in place).
  if (dest_exists && line_.force && line_.backup != Backup::kNone && src == dest && S_ISREG(s.st_mode)) {
    job->dest = BackupName(line_, dest);
    job->backs_up_itself = true;
    return Result{};
  }
  if (dest_exists) {
    switch (SameFileRule(line_, src, dest, S_ISREG(s.st_mode) || job->contents)) {
      case SameFile::kRefused:
        return refuse(Quote(src) + " and " + Quote(dest) + " are the same file");
      case SameFile::kNothingToDo:
        return {Verdict::kSkipped, ""};
      case SameFile::kFine:
        break;
    }
  }
  // A directory is made all the same; the links in it fail one by one.
  if (line_.symbolic_link && !src_dir && !src.starts_with('/') && !InCurrentDirectory(dest)) {
    return refuse(QuoteIfNeeded(dest) + ": can make relative symbolic links only in current directory");
  }
  if (src_dir && Inside(ResolvedDest(dest), RealPath(job->source))) {
    return refuse("cannot copy a directory, " + Quote(src) + ", into itself, " + Quote(dest));
  }
  // A link named where a directory goes is no directory, as cp looks at it.
  if (dest_exists && src_dir && (!S_ISDIR(there.st_mode) || S_ISLNK(dl.st_mode))) {
    return refuse("cannot overwrite non-directory " + Quote(dest) + " with directory " + Quote(src));
  }
  if (dest_exists && !src_dir && S_ISDIR(there.st_mode)) {
    const std::string text = "cannot overwrite directory " + Quote(dest) + " with non-directory";
    // -u and -i decide first: what they leave is no failure.
    if (line_.update == Update::kAll && line_.existing != Existing::kAsk) return refuse(text);
    job->refused_unless_left = text;
  }
  // A pipe or device named as the destination, or a descriptor behind
  // /dev/stdout, takes the bytes as cp writes them; the node stays (unless
  // removed or backed up first: then a file is made in its place).
  if (dest_resolves && bytes && !links && !line_.remove_destination && line_.backup == Backup::kNone &&
      (S_ISCHR(d.st_mode) || S_ISBLK(d.st_mode) || S_ISFIFO(d.st_mode) ||
       (S_ISLNK(dl.st_mode) && LeadsThroughProc(dest)))) {
    job->write_through = true;
  }
  // The destination named on the command line is a link that the bytes go
  // through, as cp writes them: the link stays (inside a tree a link is
  // replaced instead). One that leads nowhere is not written through,
  // unless POSIXLY_CORRECT asks for it.
  if (dest_exists && S_ISLNK(dl.st_mode) && bytes && !job->write_through && !links && !line_.remove_destination &&
      line_.backup == Backup::kNone && (!dest_resolves || S_ISREG(d.st_mode))) {
    // A chain of links that never ends: -f replaces it, as a name taken.
    int err = 0;
    job->through = LinkChainEnd(dest, &err);
    if (job->through.empty() && (err != ELOOP || !line_.force)) {
      return refuse("cannot stat " + Quote(dest) + ": " + std::strerror(err));
    }
    if (!job->through.empty() && !dest_resolves && std::getenv("POSIXLY_CORRECT") == nullptr) {
      job->through.clear();
      return refuse("not writing through dangling symlink " + Quote(dest));
    }
  }
  if (!dest_exists && !src_dir && dest.ends_with('/')) {
    return refuse("cannot create regular file " + Quote(dest) + ": " + std::strerror(ENOTDIR));
  }
  if (!dest_exists && !IsDirectory(Parent(dest))) {
    return refuse(std::string("cannot create ") + (src_dir ? "directory " : "regular file ") + Quote(dest) + ": " +
                  std::strerror(errno == 0 ? ENOENT : errno));
  }
  return Result{};
}

JobChecks::Result JobChecks::CheckMadeBefore(const CopyJob& job) const {
  const auto made = made_.find(job.dest);
  if (made == made_.end()) return Result{};
  const bool src_dir = S_ISDIR(job.status.st_mode);
  if (src_dir && made->second.source == NamedPath(job.src)) {
    return {Verdict::kSkipped, "source directory " + Quote(job.src) + " specified more than once"};
  }
  if (made->second.symlink && !src_dir) {
    return {Verdict::kRefused, "will not copy " + Quote(job.src) + " through just-created symlink " + Quote(job.dest)};
  }
  // Numbered backups keep what was just made. -n, -u and -i decide first
  // (after this check, -u and -i, which look at the copy's destination).
  if (!made->second.directory && !src_dir && line_.backup != Backup::kNumbered) {
    if (line_.existing == Existing::kSkip || line_.update == Update::kNone) return {Verdict::kSkipped, ""};
    return {Verdict::kRefused, "will not overwrite just-created " + Quote(job.dest) + " with " + Quote(job.src),
            line_.update != Update::kAll || line_.existing == Existing::kAsk};
  }
  return Result{};
}

void JobChecks::Remember(const CopyJob& job) {
  struct stat st;
  if (::lstat(job.dest.c_str(), &st) != 0) return;
  made_[job.dest] = {NamedPath(job.src), S_ISLNK(st.st_mode) && S_ISLNK(job.status.st_mode), S_ISDIR(st.st_mode)};
}

namespace {

std::string IntoDirectory(const std::string& dir, const std::string& src) {
  return dir + (!dir.empty() && dir.back() == '/' ? "" : "/") + SourceName(src);
}

// --parents: the source's whole name, under dir.
std::string UnderDirectory(const std::string& dir, const std::string& src) {
  return dir + (!dir.empty() && dir.back() == '/' ? "" : "/") + src;
}

void AddJob(const std::string& src, const std::string& dest, bool into_directory, Plan* plan) {
  CopyJob job;
  job.src = src;
  job.dest = dest;
  job.into_directory = into_directory && SourceName(src) != ".";
  plan->jobs.push_back(std::move(job));
}

// With --delete, "SRC/" into an existing directory DIR is most likely
// rsync's habit for SRC's contents; it copies SRC itself, as cp's rules say.
void IntoDirectoryJob(const CommandLine& line, const std::string& dir, const std::string& src, Plan* plan) {
  AddJob(src, IntoDirectory(dir, src), true, plan);
  if (line.delete_extra && plan->jobs.back().into_directory && src.size() > 1 && src.ends_with('/') &&
      IsDirectory(src)) {
    plan->warnings.push_back(Quote(src) + " copies the directory itself into " + Quote(dir) + "; use " +
                             Quote(src + ".") + " to mirror its contents");
  }
}

}  // namespace

std::vector<MadeParent> MakeParents(const CommandLine& line, const CopyJob& job, mode_t umask,
                                    const std::function<void(const std::string&)>& say, std::string* error) {
  std::vector<MadeParent> parents;
  // Nothing to do when the job's own directory is there already.
  if (IsDirectory(Parent(job.dest))) return parents;
  const bool keeps = line.preserve.ownership || line.preserve.mode || line.preserve.timestamps;
  const std::string top = job.dest.substr(0, job.dest.size() - job.src.size());
  size_t end = 0;
  while ((end = job.src.find('/', end + 1)) != std::string::npos) {
    const std::string prefix = job.src.substr(0, end);
    if (prefix.empty() || prefix.ends_with('/') || prefix.ends_with("/.") || prefix == ".") continue;
    const std::string dest = top + prefix;
    struct stat st, there;
    const bool missing = ::stat(dest.c_str(), &there) != 0;
    if (!missing && !keeps) continue;
    // As cp: a source directory that cannot be looked at ends the job.
    const int err = ::stat(prefix.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (err != 0) {
      *error = "failed to get attributes of " + Quote(prefix) + ": " + std::strerror(err);
      return parents;
    }
    // Made private to this user until FinishParents gives it its mode.
    if (missing && (line.dry_run || ::mkdir(dest.c_str(), 0700) != 0)) continue;
    mode_t mode = line.preserve.mode   ? st.st_mode & 07777
                  : line.default_modes ? 0777 & ~umask
                                       : st.st_mode & 03777 & ~umask;
    // A directory made inside a set-group-ID one keeps the bit it took,
    // unless the mode kept has special bits of its own (then it is exact).
    if (missing && (!line.preserve.mode || (st.st_mode & 07000) == 0) && ::stat(dest.c_str(), &there) == 0) {
      mode |= there.st_mode & S_ISGID;
    }
    if (missing && line.verbose) say(prefix + " -> " + dest);
    parents.push_back({dest, prefix, st, missing, mode});
  }
  return parents;
}

namespace {

// The access and default ACLs of the directory src given to dest, or
// taken from it where src has none (one dest inherited), as cp gives a
// parent its mode. Best effort, as the rest of a parent's attributes.
void CopyAcls(const std::string& src, const std::string& dest) {
  for (const char* name : {"system.posix_acl_access", "system.posix_acl_default"}) {
    char value[4096];
    const ssize_t size = ::getxattr(src.c_str(), name, value, sizeof value);
    if (size >= 0) {
      (void)::setxattr(dest.c_str(), name, value, static_cast<size_t>(size), 0);
    } else if (errno == ENODATA) {
      (void)::removexattr(dest.c_str(), name);
    }
  }
}

}  // namespace

void FinishParents(const CommandLine& line, const std::vector<MadeParent>& parents) {
  // Deepest first: a parent's times are not moved by what is set below it.
  for (auto it = parents.rbegin(); it != parents.rend(); ++it) {
    const struct stat& src = it->source;
    if (line.preserve.timestamps) {
      const struct timespec times[2] = {src.st_atim, src.st_mtim};
      (void)::utimensat(AT_FDCWD, it->dest.c_str(), times, 0);
    }
    if (line.preserve.ownership && ::lchown(it->dest.c_str(), src.st_uid, src.st_gid) != 0) {
      (void)::lchown(it->dest.c_str(), static_cast<uid_t>(-1), src.st_gid);
    }
    if (line.preserve.mode || it->made) (void)::chmod(it->dest.c_str(), it->mode);
    if (line.preserve.mode) CopyAcls(it->source_path, it->dest);
  }
}

std::string SourceName(const std::string& src) {
  std::string p = src;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t cut = p.rfind('/');
  return cut == std::string::npos || p == "/" ? p : p.substr(cut + 1);
}

Plan MakePlan(const CommandLine& line) {
  Plan plan;
  std::vector<std::string> ops = line.operands;
  // As cp: only sources copied into a directory lose their trailing
  // slashes (a SRC DEST pair keeps them).
  const bool into_directory = !line.target_directory.empty() || (!line.no_target_directory && ops.size() >= 2 &&
                                                                 (ops.size() > 2 || IsDirectory(ops.back())));
  if (line.strip_trailing_slashes && into_directory) {
    const size_t sources = line.target_directory.empty() ? ops.size() - 1 : ops.size();
    for (size_t i = 0; i < sources; ++i) {
      while (ops[i].size() > 1 && ops[i].back() == '/') ops[i].pop_back();
    }
  }
  auto usage = [&](std::string error) {
    plan.error = std::move(error);
    plan.with_usage = true;
    return plan;
  };
  if (!line.target_directory.empty()) {
    if (line.no_target_directory) {
      plan.error = "cannot combine --target-directory (-t) and --no-target-directory (-T)";
      return plan;
    }
    if (ops.empty()) return usage("missing file operand");
    struct stat st;
    if (::stat(line.target_directory.c_str(), &st) != 0) {
      plan.error = "target directory " + Quote(line.target_directory) + ": " + std::strerror(errno);
      return plan;
    }
    if (!S_ISDIR(st.st_mode)) {
      plan.error = "target directory " + Quote(line.target_directory) + ": " + std::strerror(ENOTDIR);
      return plan;
    }
    for (const std::string& src : ops) {
      if (line.parents) {
        AddJob(src, UnderDirectory(line.target_directory, src), false, &plan);
      } else {
        IntoDirectoryJob(line, line.target_directory, src, &plan);
      }
    }
    return plan;
  }
  if (ops.empty()) return usage("missing file operand");
  if (ops.size() == 1) return usage("missing destination file operand after " + Quote(ops[0]));
  if (line.parents) {
    if (line.no_target_directory || !IsDirectory(ops.back())) {
      return usage("with --parents, the destination must be a directory");
    }
    for (size_t i = 0; i + 1 < ops.size(); ++i) AddJob(ops[i], UnderDirectory(ops.back(), ops[i]), false, &plan);
    return plan;
  }
  if (line.no_target_directory) {
    if (ops.size() > 2) return usage("extra operand " + Quote(ops[2]));
    AddJob(ops[0], ops[1], false, &plan);
    return plan;
  }
  const std::string& last = ops.back();
  if (!IsDirectory(last)) {
    if (ops.size() > 2) {
      struct stat st;
      const int err = ::stat(last.c_str(), &st) != 0 ? errno : ENOTDIR;
      plan.error = "target " + Quote(last) + ": " + std::strerror(err);
      return plan;
    }
    AddJob(ops[0], last, false, &plan);
    return plan;
  }
  for (size_t i = 0; i + 1 < ops.size(); ++i) IntoDirectoryJob(line, last, ops[i], &plan);
  return plan;
}

}  // namespace treecopy_cli
