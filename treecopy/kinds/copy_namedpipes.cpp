#include <fcntl.h>
#include <sys/stat.h>

#include "treecopy/base/syscall.h"
#include "treecopy/engine/kinds.h"
#include "treecopy/kinds/source_entry.h"
#include "treecopy/kinds/unchanged.h"
#include "treecopy/metadata/metadata.h"
#include "treecopy/metadata/preserve.h"
#include "treecopy/metadata/xattrs.h"
#include "treecopy/path.h"

namespace treecopy::internal {

Error MakeNamedPipe(At dest_at, const std::string& dest, const FileStatus& status) {
  if (dest_at.fd == AT_FDCWD) {
    Error error = MakeDirAll(ParentPath(dest), 0777);
    if (error) return error;
  }
  // Only the bits 0777 are passed on; the file-creation mask applies.
  const mode_t kind = S_ISFIFO(status.Mode()) ? S_IFIFO : status.Mode() & S_IFMT;
  const dev_t number = status.Sys() != nullptr && kind != S_IFIFO ? status.Sys()->st_rdev : 0;
  if (RetryEintr([&] { return ::mknodat(dest_at.fd, dest_at.name, kind | (status.Mode() & 0777), number); }) != 0)
    return Error::Bare(kind == S_IFIFO ? "mkfifo" : "mknod", dest, errno);
  return Error();
}

namespace {

// A caller's control decides the mode of a pipe or node as of a file.
Error ModeByControl(const std::string& dest, const SourceEntry& source, const CallOptions& options) {
  PermissionDecision decision = options.PermissionControl(source.status, dest);
  if (decision.error) return std::move(decision.error);
  Error error;
  decision.finisher(&error);
  return error;
}

// With LinksAndPipes::LikeFiles: the new pipe's (or node's) owner, whole
// mode (or, under a caller's control, the mode it decides), attributes and
// times; of one left as it was (there), those that differ.
Error FinishPipe(const std::string& src, const std::string& dest, const SourceEntry& source, const CallOptions& options,
                 const Walk& walk, const struct stat* there) {
  MadeEntry entry(MetadataKind::Pipe, src, dest, source.status);
  entry.at = walk.dest_at;
  // A new one made where a default ACL applies inherits an ACL.
  entry.inherits_acl = there == nullptr && walk.dest_inherits_acl;
  const struct stat& st = *source.status.Sys();
  if (there != nullptr) {
    entry.left = true;
    entry.owner_already = st.st_uid == there->st_uid && st.st_gid == there->st_gid;
    entry.times_already = SameTimes(st, *there);
  }
  if (OwnControlAddedBits(options.PermissionControl) != nullptr) {
    // The whole mode: the source's mode is what the library's controls give.
    const mode_t mode = st.st_mode & 07777;
    entry.mode = mode;
    if (there != nullptr && (there->st_mode & 07777) == mode)
      return ApplyMetadata(entry, options, Call(options).process);
    entry.apply_mode = [&entry, mode] {
      if (RetryEintr([&] { return ::fchmodat(entry.at.fd, entry.at.name, mode, 0); }) == 0) return Error();
      return Error::Path("chmod", entry.dest, errno);
    };
  } else {
    entry.apply_mode = [&] { return ModeByControl(dest, source, options); };
  }
  return ApplyMetadata(entry, options, Call(options).process);
}

// Whether the entry at is a device node of status's kind and number: what
// a copy would make, there already (a device node is never replaced).
bool SameDeviceThere(At at, const FileStatus& status) {
  struct stat st;
  const struct stat* want = status.Sys();
  return want != nullptr && (S_ISCHR(want->st_mode) || S_ISBLK(want->st_mode)) &&
         RetryEintr([&] { return ::fstatat(at.fd, at.name, &st, AT_SYMLINK_NOFOLLOW); }) == 0 &&
         (st.st_mode & S_IFMT) == (want->st_mode & S_IFMT) && st.st_rdev == want->st_rdev;
}

// Whether what stands at `at` is a link that leads to the source itself,
// which existing.links_to_source refuses.
bool LinkToSourceThere(At at, const FileStatus& status, const CallOptions& options) {
  struct stat st, end;
  const struct stat* src = status.Sys();
  return options.existing.links_to_source == AtTheDestination::LinkToSource::AnyRefused && src != nullptr &&
         RetryEintr([&] { return ::fstatat(at.fd, at.name, &st, AT_SYMLINK_NOFOLLOW); }) == 0 && S_ISLNK(st.st_mode) &&
         RetryEintr([&] { return ::fstatat(at.fd, at.name, &end, 0); }) == 0 && end.st_dev == src->st_dev &&
         end.st_ino == src->st_ino;
}

// Whether a pipe, socket or device made replaces what stands at `at`
// (existing.nodes_replace).
bool NodeReplaces(At at, const CallOptions& options) {
  struct stat st;
  return options.existing.nodes_replace ||
         (options.keep.names != HardLinks::Separate &&
          RetryEintr([&] { return ::fstatat(at.fd, at.name, &st, AT_SYMLINK_NOFOLLOW); }) == 0 &&
          !S_ISDIR(st.st_mode) && st.st_nlink > 1);
}

Error MakeResolvedPipe(const std::string& src, const std::string& dest, SourceEntry source, const CallOptions& options,
                       const Walk& walk) {
  Error error = MakeNamedPipe(walk.dest_at, dest, source.status);
  // With FileData::unchanged, one of its kind already there is left.
  struct stat there;
  const bool left = error && error.errnum() == EEXIST && options.data.unchanged != Unchanged::Rewritten &&
                    source.status.Sys() != nullptr && SameNodeThere(walk.dest_at, *source.status.Sys(), &there);
  Done done = Done::Made;
  if (left) {
    error = Error();
    done = Done::Unchanged;
  } else if (error && error.errnum() == EEXIST && NewEntryReplaces(options) && NodeReplaces(walk.dest_at, options)) {
    if (LinkToSourceThere(walk.dest_at, source.status, options)) {
      error = SameFileError(src, dest);
    } else if (SameDeviceThere(walk.dest_at, source.status)) {
      error = Error();
      done = Done::Unchanged;
    } else if (int failed = 0; ClearTheWay(walk.dest_at, dest, options, &failed)) {
      error = MakeNamedPipe(walk.dest_at, dest, source.status);
      done = Done::WrittenOver;
    } else if (failed != 0) {
      error = NotCleared("mknod", dest, dest, failed);
    }
  }
  if (!error) Decide(walk.note, done);
  if (!error && options.keep.links_and_pipes == LinksAndPipes::LikeFiles && source.status.Sys() != nullptr) {
    error = FinishPipe(src, dest, source, options, walk, left ? &there : nullptr);
  }
  if (error) return error;
  const uint32_t mode = source.status.Mode();
  Count(options, S_ISFIFO(mode) ? &Progress::pipes : S_ISSOCK(mode) ? &Progress::sockets : &Progress::devices);
  return Error();
}

}  // namespace

Error pcopy(const std::string& src, const std::string& dest, const FileStatus& listed, const CallOptions& options,
            const Walk& walk) {
  SourceEntry source = ResolveSource(src, listed, options, walk);
  if (!source.opened()) return std::move(source.error);
  return MakeResolvedPipe(src, dest, std::move(source), options, walk);
}

Task<Error> pcopyOrLink(const std::string& src, const std::string& dest, const FileStatus& listed,
                        const CallOptions& options, Walk walk) {
  Error error = co_await MakeOrLinkListed(src, dest, listed, options, walk, MakeResolvedPipe);
  co_return error;
}

}  // namespace treecopy::internal
