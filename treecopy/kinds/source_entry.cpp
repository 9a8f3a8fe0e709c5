#include "treecopy/kinds/source_entry.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "treecopy/base/dir_io.h"
#include "treecopy/engine/walk.h"

namespace treecopy::internal {

namespace {

SourceEntry LeftOut() {
  SourceEntry entry;
  entry.state = Resolution::kLeftOut;
  return entry;
}

SourceEntry Failed(Error error) {
  SourceEntry entry;
  entry.error = std::move(error);
  return entry;
}

SourceEntry Opened(const FileStatus& listed, const struct stat& st, UniqueFd fd) {
  SourceEntry entry;
  entry.state = Resolution::kOpened;
  entry.status = FileStatus::FromSystem(listed.Name(), st);
  entry.fd = std::move(fd);
  return entry;
}

// Opens at with flags, and with O_NOATIME while the call has not yet met a
// source for which the kernel refuses it.
UniqueFd OpenSource(At at, int flags, CallState& call) {
  if (call.noatime.load(std::memory_order_relaxed)) {
    int fd = RetryEintr([&] { return ::openat(at.fd, at.name, flags | O_NOATIME); });
    if (fd >= 0 || errno != EPERM) return UniqueFd(fd);
    call.noatime.store(false, std::memory_order_relaxed);
  }
  return UniqueFd(RetryEintr([&] { return ::openat(at.fd, at.name, flags); }));
}

// The status of the entry at, links not followed: none with *st filled,
// none with *gone when it does not exist, or the failure ("lstat").
Error StatusByName(const std::string& src, At at, struct stat* st, bool* gone) {
  *gone = false;
  if (RetryEintr([&] { return ::fstatat(at.fd, at.name, st, AT_SYMLINK_NOFOLLOW); }) == 0) return Error();
  if (errno == ENOENT) {
    *gone = true;
    return Error();
  }
  return Error::Path("lstat", src, errno);
}

// Whether the status st taken now is still the entry that was listed: the
// same kind, and for a full listing the same device and inode.
bool SameEntry(const FileStatus& listed, const struct stat& st) {
  if ((st.st_mode & S_IFMT) != (listed.Mode() & S_IFMT)) return false;
  const struct stat* was = listed.Sys();
  return was == nullptr || (was->st_dev == st.st_dev && was->st_ino == st.st_ino);
}

// Checks what fd opened against the listing.
SourceEntry CheckOpened(const std::string& src, const FileStatus& listed, UniqueFd fd) {
  struct stat now;
  switch (CheckEntry(fd.get(), listed, &now)) {
    case Identity::kSame:
      return Opened(listed, now, std::move(fd));
    case Identity::kReplaced:
      return LeftOut();
    case Identity::kFailed:
      break;
  }
  return Failed(Error::Path("lstat", src, errno));
}

// Regular files and devices: opened for reading, never blocking (a pipe
// swapped in would hold the open for ever).
SourceEntry ResolveFile(const std::string& src, const FileStatus& listed, CallState& call, At at) {
  UniqueFd fd = OpenSource(at, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, call);
  if (!fd.valid()) {
    const int open_errno = errno;
    if (open_errno == ENOENT || open_errno == ELOOP) return LeftOut();
    // The failure its listing would have reported; or gone, or replaced (by
    // a socket, say) meanwhile.
    struct stat st;
    bool gone = false;
    Error error = StatusByName(src, at, &st, &gone);
    if (error) return Failed(std::move(error));
    if (gone || !SameEntry(listed, st)) return LeftOut();
    return Failed(Error::Path("open", src, open_errno));
  }
  SourceEntry entry = CheckOpened(src, listed, std::move(fd));
  // Devices (copied with Specials) are read the ordinary, blocking way.
  if (entry.opened() && !S_ISREG(entry.status.Mode())) {
    int flags = ::fcntl(entry.fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(entry.fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  }
  return entry;
}

// Directories: opened for listing. One that is still a directory but cannot
// be opened is resolved with the reason, for its copy to report.
SourceEntry ResolveDirectory(const std::string& src, const FileStatus& listed, CallState& call, At at) {
  UniqueFd fd = OpenSource(at, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, call);
  if (fd.valid()) return CheckOpened(src, listed, std::move(fd));
  const int open_errno = errno;
  if (open_errno == ENOENT || open_errno == ELOOP || open_errno == ENOTDIR) return LeftOut();
  struct stat st;
  bool gone = false;
  Error error = StatusByName(src, at, &st, &gone);
  if (error) return Failed(std::move(error));
  if (gone || !SameEntry(listed, st)) return LeftOut();
  SourceEntry entry = Opened(listed, st, UniqueFd());
  entry.unreadable = open_errno;
  return entry;
}

// Symbolic links: opened as a path, so that the text read and the times
// taken are of one and the same link.
SourceEntry ResolveLink(const std::string& src, const FileStatus& listed, At at) {
  UniqueFd fd(RetryEintr([&] { return ::openat(at.fd, at.name, O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
  if (fd.valid()) return CheckOpened(src, listed, std::move(fd));
  if (errno == ENOENT || errno == ENOTDIR) return LeftOut();
  return Failed(Error::Path("lstat", src, errno));
}

// Named pipes are never opened (that would wake a writer waiting for a
// reader), nor nodes made anew: their status is taken by name.
SourceEntry ResolveByName(const std::string& src, const FileStatus& listed, At at) {
  struct stat st;
  bool gone = false;
  Error error = StatusByName(src, at, &st, &gone);
  if (error) return Failed(std::move(error));
  if (gone || !SameEntry(listed, st)) return LeftOut();
  return Opened(listed, st, UniqueFd());
}

// A caller's source tree: only regular files are opened; everything is
// taken as listed.
SourceEntry ResolveInTree(const std::string& src, const FileStatus& listed, SourceTree& tree) {
  SourceEntry entry;
  if (!S_ISDIR(listed.Mode()) && !S_ISFIFO(listed.Mode())) {
    Error error = tree.Open(src, &entry.fs_file);
    if (error) return error.NotFound() ? LeftOut() : Failed(std::move(error));
  }
  entry.state = Resolution::kOpened;
  entry.status = listed;
  return entry;
}

SourceEntry Resolve(const std::string& src, const FileStatus& listed, const CallOptions& options, At at) {
  const uint32_t mode = listed.Mode();
  // Links are read from the real file system even beside a source tree.
  if (S_ISLNK(mode)) return ResolveLink(src, listed, at);
  if (options.FS) return ResolveInTree(src, listed, *options.FS);
  CallState& call = *options.intent.call;
  if (S_ISDIR(mode)) return ResolveDirectory(src, listed, call, at);
  if (S_ISFIFO(mode)) return ResolveByName(src, listed, at);
  // Nodes to be made anew are never opened (a device would be).
  if (options.nodes == Nodes::MadeAnew && (S_ISBLK(mode) || S_ISCHR(mode) || S_ISSOCK(mode)))
    return ResolveByName(src, listed, at);
  return ResolveFile(src, listed, call, at);
}

}  // namespace

SourceEntry ResolveSource(const std::string& src, const FileStatus& listed, const CallOptions& options,
                          const Walk& walk) {
  SourceEntry entry = Resolve(src, listed, options, walk.src_at);
  // Every status that could not be taken fails with "lstat" here.
  if (entry.state == Resolution::kFailed && walk.unseen != nullptr && entry.error.operation() == "lstat") {
    walk.unseen->store(true, std::memory_order_relaxed);
  }
  // Gone since it was listed (not replaced): said when the caller asks.
  struct stat st;
  if (entry.state == Resolution::kLeftOut && options.FailVanished && !options.FS &&
      RetryEintr([&] { return ::fstatat(walk.src_at.fd, walk.src_at.name, &st, AT_SYMLINK_NOFOLLOW); }) != 0 &&
      errno == ENOENT) {
    return Failed(Error::Path("lstat", src, ENOENT));
  }
  return entry;
}

void SourceEntry::Close(const std::string& src, Error* error) {
  if (fs_file) {
    error->Update(fs_file->Close());
    fs_file.reset();
  } else if (int err = fd.Close()) {
    error->Update(Error::Path("close", src, err));
  }
}

}  // namespace treecopy::internal
