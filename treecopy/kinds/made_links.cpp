// Entries made as links to their sources instead of copies (Made).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "treecopy/path.h"

#include "treecopy/engine/kinds.h"

namespace treecopy::internal {

namespace {

// Whether the directory at holds dest in is the current directory: only
// there does a link naming a relative source lead to it.
bool InCurrentDirectory(const std::string& dest, At at) {
  struct stat dir, here;
  if (RetryEintr([&] { return ::stat(".", &here); }) != 0) return true;
  const int rc =
      RetryEintr([&] { return at.fd != AT_FDCWD ? ::fstat(at.fd, &dir) : ::stat(ParentPath(dest).c_str(), &dir); });
  return rc != 0 || (dir.st_dev == here.st_dev && dir.st_ino == here.st_ino);
}

// What stands where a hard link goes and is replaced by it, as cp replaces
// it: anything but a directory when the source is no regular file (or -f
// asks), a file of more names when names are kept together. With
// attributes only, nothing is replaced unless -f asks.
bool ReplacedByLink(const FileStatus& status, const CallOptions& options, const Walk& walk) {
  struct stat there;
  if (!NewEntryReplaces(options) ||
      RetryEintr([&] { return ::fstatat(walk.dest_at.fd, walk.dest_at.name, &there, AT_SYMLINK_NOFOLLOW); }) != 0 ||
      S_ISDIR(there.st_mode)) {
    return false;
  }
  return !S_ISREG(status.Mode()) || options.existing.remove_unwritable ||
         (options.keep.names != HardLinks::Separate && there.st_nlink > 1);
}

}  // namespace

Error MakeLinkInstead(const std::string& src, const std::string& dest, const FileStatus& status,
                      const CallOptions& options, const Walk& walk) {
  if (options.made == Made::HardLinks) {
    // The entry itself, never where a link leads.
    auto link = [&] {
      return RetryEintr(
          [&] { return ::linkat(walk.src_at.fd, walk.src_at.name, walk.dest_at.fd, walk.dest_at.name, 0); });
    };
    int rc = link();
    struct stat there, source;
    // Another name of the source already: what the link would be.
    if (rc != 0 && errno == EEXIST &&
        RetryEintr([&] { return ::fstatat(walk.src_at.fd, walk.src_at.name, &source, AT_SYMLINK_NOFOLLOW); }) == 0 &&
        RetryEintr([&] { return ::fstatat(walk.dest_at.fd, walk.dest_at.name, &there, AT_SYMLINK_NOFOLLOW); }) == 0 &&
        there.st_dev == source.st_dev && there.st_ino == source.st_ino) {
      Decide(walk.note, Done::Unchanged);
      return Error();
    }
    if (rc != 0 && errno == EEXIST && ReplacedByLink(status, options, walk)) {
      int failed = 0;
      if (!ClearTheWay(walk.dest_at, dest, options, &failed)) return NotCleared("link", src, dest, failed);
      rc = link();
    }
    if (rc != 0) {
      const int err = errno;
      if (err == EEXIST && DirectoryAt(walk.dest_at)) return DirectoryInTheWay("link", dest);
      return Error::Paths("link", src, dest, err);
    }
    Count(options, &Progress::hard_links);
    Decide(walk.note, Done::Linked);
    return Error();
  }
  // A directory there is refused first, as cp refuses it.
  if (!src.starts_with('/') && !InCurrentDirectory(dest, walk.dest_at)) {
    if (DirectoryAt(walk.dest_at)) return DirectoryInTheWay("symlink", dest);
    return Error::Text(dest + ": can make relative symbolic links only in current directory")
        .About("relative-symlink", dest);
  }
  auto symlink = [&] {
    return RetryEintr([&] { return ::symlinkat(src.c_str(), walk.dest_at.fd, walk.dest_at.name); });
  };
  // Inside a tree (the top is the caller's to clear), as for a hard link;
  // a source link that is followed counts as what it leads to, a file.
  const bool replaces =
      dest != options.intent.dest && !(S_ISLNK(status.Mode()) && options.OnSymlink(src) == FollowSymlink);
  int rc = symlink();
  if (rc != 0 && errno == EEXIST && replaces && ReplacedByLink(status, options, walk)) {
    int failed = 0;
    if (!ClearTheWay(walk.dest_at, dest, options, &failed)) {
      return NotCleared("symlink", src, dest, failed).About("symlink-to", dest, src);
    }
    rc = symlink();
  }
  if (rc != 0) {
    const int err = errno;
    if (err == EEXIST && DirectoryAt(walk.dest_at)) return DirectoryInTheWay("symlink", dest);
    return Error::Paths("symlink", src, dest, err).About("symlink-to", dest, src);
  }
  // With times kept, the link gets its source's, as cp gives them (an entry
  // listed by name alone is looked at for them).
  struct stat looked;
  const struct stat* st = status.Sys();
  if (options.PreserveTimes && st == nullptr &&
      RetryEintr([&] { return ::fstatat(walk.src_at.fd, walk.src_at.name, &looked, AT_SYMLINK_NOFOLLOW); }) == 0) {
    st = &looked;
  }
  if (options.PreserveTimes && st != nullptr) {
    const struct timespec times[2] = {st->st_atim, st->st_mtim};
    if (RetryEintr([&] { return ::utimensat(walk.dest_at.fd, walk.dest_at.name, times, AT_SYMLINK_NOFOLLOW); }) != 0) {
      return Error::Path("utimensat", dest, errno).About("chtimes", dest);
    }
  }
  Count(options, &Progress::symlinks);
  Decide(walk.note, Done::Made);
  return Error();
}

}  // namespace treecopy::internal
