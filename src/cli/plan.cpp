#include "src/cli/plan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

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

// Whether the name path is made in the current directory: a relative
// link's text reads the same from there.
bool InCurrentDirectory(const std::string& path) {
  struct stat parent, here;
  return Parent(path) == "." ||
         (::stat(Parent(path).c_str(), &parent) == 0 && ::stat(".", &here) == 0 && SameEntry(parent, here));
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

}  // namespace

JobChecks::Result JobChecks::Check(CopyJob* job) const {
  auto refuse = [](std::string text) { return Result{Verdict::kRefused, std::move(text)}; };
  if (std::string error = Resolve(line_, job); !error.empty()) return refuse(error);
  const std::string& src = job->src;
  const std::string& dest = job->dest;
  const struct stat& s = job->status;
  const bool src_dir = S_ISDIR(s.st_mode);
  if (src_dir && !line_.recursive) return refuse("-r not specified; omitting directory " + Quote(src));
  if (Result again = CheckMadeBefore(*job); again.verdict != Verdict::kCopy) return again;

  struct stat d, dl;
  const bool dest_exists = ::lstat(dest.c_str(), &dl) == 0;
  const bool dest_resolves = dest_exists && ::stat(dest.c_str(), &d) == 0;
  if (dest_exists && !dest_resolves) d = dl;
  job->dest_was_dir = dest_exists && S_ISDIR(d.st_mode);
  const bool link_kept = S_ISLNK(s.st_mode);
  // Bytes are written for a regular file (or a pipe read as one); anything
  // else is made anew, and takes the place of a link at the destination.
  const bool bytes = S_ISREG(s.st_mode) || job->contents;
  const struct stat& there = bytes || src_dir ? d : dl;
  if (line_.existing == Existing::kSkip && dest_exists && !S_ISDIR(there.st_mode)) return {Verdict::kSkipped, ""};
  // Another name of the very link being copied: already what a copy makes.
  if (dest_exists && link_kept && SameEntry(dl, s) && NamedPath(dest) != NamedPath(src)) {
    return {Verdict::kSkipped, ""};
  }
  // The destination is the source, or what the source link leads to: a
  // copy would lose it.
  struct stat target;
  // With --backup --force a file copied onto itself is backed up first, and
  // copied from its backup.
  const bool backs_up_itself = line_.backup != Backup::kNone && line_.force && S_ISREG(s.st_mode);
  // Linking: another name of the source is already what -l makes; a link
  // is refused when the name is taken (unless -f clears it).
  if (dest_exists && line_.hard_link && SameEntry(dl, s)) return {Verdict::kSkipped, ""};
  const bool links = line_.hard_link || line_.symbolic_link;
  // --remove-destination removes another name of the source before the
  // copy (a hard link; a link to the source goes as any link there would),
  // but never the file a source link leads to.
  struct stat named;
  const bool removes_other_name =
      line_.remove_destination &&
      ((dest_exists && S_ISLNK(dl.st_mode)) ||
       (SameEntry(dl, s) && S_ISREG(s.st_mode) && NamedPath(dest) != NamedPath(src) &&
        ::lstat(src.c_str(), &named) == 0 && !S_ISLNK(named.st_mode)));
  if (dest_exists && !backs_up_itself && !links && !removes_other_name &&
      (SameEntry(d, s) || SameEntry(dl, s) ||
       (link_kept && ::stat(job->source.c_str(), &target) == 0 && SameEntry(target, dl)))) {
    return refuse(Quote(src) + " and " + Quote(dest) + " are the same file");
  }
  if (line_.symbolic_link && !src.starts_with('/') && !InCurrentDirectory(dest)) {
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
    return refuse("cannot overwrite directory " + Quote(dest) + " with non-directory");
  }
  // A pipe or device named as the destination, or a descriptor behind
  // /dev/stdout, takes the bytes as cp writes them; the node stays.
  if (dest_resolves && bytes &&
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
  if (made->second.source == NamedPath(job.src)) {
    return {Verdict::kSkipped,
            std::string("source ") + (src_dir ? "directory " : "file ") + Quote(job.src) + " specified more than once"};
  }
  if (made->second.symlink && !src_dir) {
    return {Verdict::kRefused, "will not copy " + Quote(job.src) + " through just-created symlink " + Quote(job.dest)};
  }
  if (!made->second.directory && !src_dir) {
    return {Verdict::kRefused, "will not overwrite just-created " + Quote(job.dest) + " with " + Quote(job.src)};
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
                                    const std::function<void(const std::string&)>& say) {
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
    if ((!missing && !keeps) || ::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // Made private to this user until FinishParents gives it its mode.
    if (missing && (line.dry_run || ::mkdir(dest.c_str(), 0700) != 0)) continue;
    mode_t mode = line.preserve.mode ? st.st_mode & 07777 : st.st_mode & 0777 & ~umask;
    // A directory made inside a set-group-ID one keeps the bit it took.
    if (missing && !line.preserve.mode && ::stat(dest.c_str(), &there) == 0) mode |= there.st_mode & S_ISGID;
    if (missing && line.verbose) say(prefix + " -> " + dest);
    parents.push_back({dest, st, missing, mode});
  }
  return parents;
}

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
      plan.error = "target " + Quote(last) +
                   (::stat(last.c_str(), &st) != 0 ? ": " + std::string(std::strerror(errno)) : " is not a directory");
      return plan;
    }
    AddJob(ops[0], last, false, &plan);
    return plan;
  }
  for (size_t i = 0; i + 1 < ops.size(); ++i) IntoDirectoryJob(line, last, ops[i], &plan);
  return plan;
}

}  // namespace treecopy_cli
