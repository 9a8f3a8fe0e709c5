#include "src/cli/copy_job.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "src/cli/quote.h"

namespace treecopy_cli {

namespace {

using treecopy::Attribute;
using treecopy::Error;
using treecopy::FileStatus;

// Without --preserve=mode, as cp: a new entry gets the source's bits 0777
// less the file-creation mask (set-user-ID and set-group-ID dropped); an
// existing directory keeps its own.
treecopy::PermissionControlFunc ModeLessMask(mode_t mask) {
  return [mask](const FileStatus& source, const std::string& dest) -> treecopy::PermissionDecision {
    const mode_t mode = source.Mode() & 01777 & ~mask;
    if (S_ISDIR(source.Mode())) {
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

const char* AttributeName(Attribute what) {
  switch (what) {
    case Attribute::Owner:
      return "owner";
    case Attribute::Mode:
      return "mode";
    case Attribute::Times:
      return "times";
    case Attribute::Xattrs:
      return "extended attributes";
  }
  return "attributes";
}

Error OnAttributeError(Run& run, const CopyJob& job, const std::string& src, const std::string& dest, Attribute what,
                       Error error) {
  const CommandLine& line = run.line;
  if (what == Attribute::Owner && !line.required.ownership && !run.can_chown) {
    // As cp -p: at least the group, where the user belongs to it.
    struct stat st;
    if (::lstat(src.c_str(), &st) == 0) (void)::lchown(dest.c_str(), static_cast<uid_t>(-1), st.st_gid);
    return Error();
  }
  // The mounted volume's root and the like: the user may fill it, not own it.
  if (job.dest_was_dir && dest == job.dest) {
    run.report.Warn("cannot set " + std::string(AttributeName(what)) + " of " + Quote(dest) + ": " +
                    std::strerror(error.errnum()));
    return Error();
  }
  if (what == Attribute::Xattrs && !line.required.xattr) return Error();
  return error;
}

// A job's entry below the top: left out when excluded (or, with -n, when
// something is there already); announced with -v.
treecopy::FlagResult Skip(Run& run, const std::string& top, const FileStatus& status, const std::string& src,
                          const std::string& dest) {
  // What a followed link leads to is asked about too, under its own path:
  // the link was announced already.
  const std::string_view relative = RelativeTo(top, src);
  if (run.excludes.Match(relative)) return {true, Error()};
  struct stat st;
  if (run.line.no_clobber && !S_ISDIR(status.Mode()) && ::lstat(dest.c_str(), &st) == 0) return {true, Error()};
  if (run.line.verbose && !relative.empty()) run.report.Out(Quote(src) + " -> " + Quote(dest));
  return {false, Error()};
}

treecopy::SymlinkAction OnSymlink(const CommandLine& line, const CopyJob& job, const std::string& src) {
  switch (line.follow) {
    case FollowLinks::kAlways:
      return treecopy::FollowSymlink;
    case FollowLinks::kNamedOnly:
      return src == job.src ? treecopy::FollowSymlink : treecopy::RecreateSymlink;
    case FollowLinks::kDefault:
      return !line.recursive && src == job.src ? treecopy::FollowSymlink : treecopy::RecreateSymlink;
    case FollowLinks::kNever:
      return treecopy::RecreateSymlink;
  }
  return treecopy::RecreateSymlink;
}

}  // namespace

treecopy::Options JobOptions(Run& run, const CopyJob& job) {
  const CommandLine& line = run.line;
  treecopy::Options o;
  o.NumOfWorkers = line.jobs > 1 ? line.jobs : 0;
  o.PermissionControl = line.preserve.mode ? treecopy::PreservePermission : ModeLessMask(run.umask);
  o.PreserveOwner = line.preserve.ownership;
  o.PreserveTimes = line.preserve.timestamps;
  o.PreserveHardLinks = line.preserve.links;
  // As cp: a file met again through a followed link is another of its names.
  o.RememberEveryFile = line.preserve.links && line.follow == FollowLinks::kAlways;
  o.HardLinks = run.hard_links;
  o.PreserveXattrs = line.preserve.xattr;
  o.PreserveAcls = line.preserve.mode;  // an ACL extends the mode, as cp keeps it
  o.FinishLinksAndPipes = line.preserve.mode;
  o.ReplaceExisting = true;
  o.MakeNodes = true;
  // Times and modes before owners: a user who may give files away but not
  // change others' (CAP_CHOWN alone) still sets them.
  o.OwnerLast = true;
  // As cp: new directories in a set-group-ID directory (a volume with a
  // group of its own) stay set-group-ID.
  o.KeepInheritedSetGid = true;
  o.Sync = line.fsync;
  o.Counters = run.counters;
  o.Stop = run.stop.get_token();
  o.OnSymlink = [&line, &job](const std::string& src) { return OnSymlink(line, job, src); };
  o.OnError = [&run](const std::string& src, const std::string& dest, Error error) {
    if (error) {
      run.report.EntryFailed(src, dest, error);
      if (run.line.fail_fast) run.stop.request_stop();
    }
    return Error();  // reported: the walk goes on
  };
  o.OnAttributeError = [&run, &job](const std::string& src, const std::string& dest, Attribute what, Error error) {
    return OnAttributeError(run, job, src, dest, what, std::move(error));
  };
  if (!run.excludes.empty() || line.verbose || line.no_clobber) {
    o.Skip = [&run, top = treecopy::CleanPath(job.src)](const FileStatus& status, const std::string& src,
                                                        const std::string& dest) {
      return Skip(run, top, status, src, dest);
    };
  }
  if (line.on_existing_dir != ExistingDir::kMerge) {
    const auto action =
        line.on_existing_dir == ExistingDir::kReplace ? treecopy::ReplaceDir : treecopy::LeaveDirUntouched;
    o.OnDirExists = [action](const std::string&, const std::string&) { return action; };
  }
  return o;
}

bool CopyOne(Run& run, const CopyJob& job) {
  if (job.dest_was_dir && run.line.on_existing_dir == ExistingDir::kLeave) return true;
  struct stat st;
  if (run.line.no_clobber && !job.dest_was_dir && ::lstat(job.dest.c_str(), &st) == 0) return true;
  if (job.dest_was_dir && run.line.on_existing_dir == ExistingDir::kReplace) {
    if (Error error = treecopy::RemoveContents(job.dest)) {
      run.report.EntryFailed(job.src, job.dest, error);
      return true;
    }
  }
  if (run.line.verbose) run.report.Out(Quote(job.src) + " -> " + Quote(job.dest));
  const treecopy::Options options = JobOptions(run, job);
  Error error = treecopy::Copy(job.src, job.dest, options);
  if (error && error.errnum() == ECANCELED) return false;
  if (error) run.report.EntryFailed(job.src, job.dest, error);
  return true;
}

}  // namespace treecopy_cli
