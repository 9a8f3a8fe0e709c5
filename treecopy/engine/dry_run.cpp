// Dry runs: each entry resolved and checked as its copy would be, with
// nothing written.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "treecopy/engine/kinds.h"
#include "treecopy/kinds/source_entry.h"
#include "treecopy/kinds/unchanged.h"
#include "treecopy/path.h"

namespace treecopy::internal {

namespace {

// The call whose failure the copy of an entry of this kind would report.
const char* MakingCall(uint32_t mode) {
  if (S_ISREG(mode)) return "open";
  if (S_ISLNK(mode)) return "symlink";
  return S_ISFIFO(mode) ? "mkfifo" : "mknod";
}

Error Refused(uint32_t mode, const std::string& dest, int err) {
  if (S_ISREG(mode) || S_ISLNK(mode)) return Error::Path(MakingCall(mode), dest, err);
  return Error::Bare(MakingCall(mode), dest, err);
}

bool IsDevice(mode_t mode) { return S_ISCHR(mode) || S_ISBLK(mode); }

// What stands at dest, checked as the copy of source would find it: none
// when the copy would write over it or replace it (OnEntry is told of
// what would be removed), else the copy's failure.
Error CheckInTheWay(const std::string& src, const std::string& dest, const SourceEntry& source,
                    const struct stat& there, const CallOptions& options, const Walk& walk) {
  const uint32_t mode = source.status.Mode();
  if (S_ISDIR(there.st_mode)) {
    return RemoveDirectoryInTheWay(dest, options) ? Error() : Refused(mode, dest, S_ISREG(mode) ? EISDIR : EEXIST);
  }
  const struct stat* from = source.status.Sys();
  if (IsDevice(there.st_mode)) {
    // The node the copy would make, there already, stays.
    const bool same_node = options.existing.replace && from != nullptr &&
                           (from->st_mode & S_IFMT) == (there.st_mode & S_IFMT) && from->st_rdev == there.st_rdev;
    return same_node ? Error() : Refused(mode, dest, EEXIST);
  }
  const bool same = from != nullptr && from->st_dev == there.st_dev && from->st_ino == there.st_ino;
  bool removed = false;
  if (S_ISREG(mode)) {
    const bool pipe_or_socket = S_ISFIFO(there.st_mode) || S_ISSOCK(there.st_mode);
    if (pipe_or_socket && !options.existing.remove_extra) return Refused(mode, dest, EEXIST);
    if (same) return SameFileError(src, dest);
    // A file renamed over what stands there removes nothing of its own,
    // and needs no write access to the old file.
    const bool renamed = options.existing.replace && options.existing.by_rename && S_ISREG(there.st_mode) &&
                         !options.data.attributes_only;
    const bool names_kept = options.keep.names != HardLinks::Separate && !options.data.attributes_only;
    removed = pipe_or_socket || (options.existing.replace && !renamed &&
                                 (S_ISLNK(there.st_mode) || (there.st_nlink > 1 && names_kept)));
    if (!removed && !renamed && S_ISREG(there.st_mode) &&
        ::faccessat(walk.dest_at.fd, walk.dest_at.name, W_OK, AT_EACCESS) != 0) {
      if (!options.existing.remove_unwritable) return Error::Path("open", dest, errno);
      removed = true;
    }
  } else {
    if (!NewEntryReplaces(options)) return Refused(mode, dest, EEXIST);
    if (S_ISLNK(mode) && LeadsTo(src, walk.dest_at)) return SameFileError(src, dest);
    removed = true;
  }
  if (removed) TellRemoved(options, dest, Why::InTheWay, there.st_mode);
  return Error();
}

std::atomic<uint64_t> Progress::*KindCounter(uint32_t mode) {
  if (S_ISREG(mode)) return &Progress::files;
  if (S_ISLNK(mode)) return &Progress::symlinks;
  if (S_ISFIFO(mode)) return &Progress::pipes;
  return S_ISSOCK(mode) ? &Progress::sockets : &Progress::devices;
}

// Whether the copy would leave what stands at dest as it is, as the copy
// of each kind decides it: a file equal to its source, a link with the
// same text, a node of the same kind (and number).
bool WouldLeave(const std::string& src, const std::string& dest, const SourceEntry& source, const CallOptions& options,
                const Walk& walk) {
  const struct stat* sys = source.status.Sys();
  if (sys == nullptr) return false;
  struct stat there;
  // The node a copy would make, there already, stays whenever replacing.
  if (IsDevice(sys->st_mode) && options.existing.replace && SameNodeThere(walk.dest_at, *sys, &there)) return true;
  if (options.data.unchanged == Unchanged::Rewritten) return false;
  if (S_ISLNK(sys->st_mode)) {
    std::string text;
    return source.fd.valid() && ReadLinkText(At{source.fd.get(), ""}, &text) == 0 &&
           SameLinkThere(walk.dest_at, text, &there);
  }
  if (!S_ISREG(sys->st_mode)) return SameNodeThere(walk.dest_at, *sys, &there);
  if (options.FS || options.WrapReader) return false;
  StandingFile standing;
  return FindUnchangedFile(walk.dest_at, dest, source.fd.get(), src, *sys, options.data.unchanged,
                           options.keep.names != HardLinks::Separate, &standing, &Call(options).time_precisions, false);
}

}  // namespace

Error CheckWritableParent(const std::string& dest, const char* call) {
  const std::string parent = ParentPath(dest);
  if (::faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) == 0 || errno == ENOENT) return Error();
  return Error::Path(call, dest, errno);
}

Error planEntry(const std::string& src, const std::string& dest, const FileStatus& listed, const CallOptions& options,
                const Walk& walk) {
  SourceEntry source = ResolveSource(src, listed, options, walk);
  if (!source.opened()) return std::move(source.error);
  const uint32_t mode = source.status.Mode();
  Done what = Done::Made;
  Error error;
  struct stat there;
  if (RetryEintr([&] { return ::fstatat(walk.dest_at.fd, walk.dest_at.name, &there, AT_SYMLINK_NOFOLLOW); }) == 0) {
    if (walk.backup != nullptr) {
      // Moved away to its backup first: nothing stands there then.
      error = CheckWritableParent(dest, MakingCall(mode));
    } else if (WouldLeave(src, dest, source, options, walk)) {
      what = Done::Unchanged;
      if (S_ISREG(mode)) Count(options, &Progress::unchanged);
    } else {
      error = CheckInTheWay(src, dest, source, there, options, walk);
      what = Done::WrittenOver;
    }
  } else if (errno != ENOENT) {
    error = Error::Path("lstat", dest, errno);
  } else {
    error = CheckWritableParent(dest, MakingCall(mode));
  }
  source.Close(src, &error);
  if (error) return error;
  const bool file = S_ISREG(mode);
  Decide(walk.note, what,
         what != Done::Unchanged || !file                    ? Why::None
         : options.data.unchanged == Unchanged::SameContents ? Why::Contents
                                                             : Why::SizeAndTime);
  if (walk.note != nullptr && what == Done::Unchanged && file) {
    walk.note->bytes.unchanged = true;
    walk.note->file_data = true;
  }
  if (S_ISREG(mode)) Count(options, &Progress::bytes_found, static_cast<uint64_t>(source.status.Size()));
  Count(options, KindCounter(mode));
  return Error();
}

}  // namespace treecopy::internal
