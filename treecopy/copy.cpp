// The copy itself: entry, dispatch by kind, regular files, directories (one
// entry after another or concurrently) and symbolic links.
//
// How tasks run. Every step that may wait for other tasks is a coroutine
// (Task<Error>), so a waiting directory or entry holds no thread:
// - a directory copied concurrently starts one Job per entry on the call's
//   WorkerPool and suspends in TaskGroup::Wait; the entry that ends last
//   schedules it again, and it goes on with its own times, owner and mode;
// - a non-directory entry that finds no free slot is only a queued
//   Semaphore::Waiter (a few words in an array owned by its directory); its
//   Job is made when the slot is granted, or never, when its directory's
//   context is cancelled first.
// The pool has at most NumOfWorkers + 1 threads besides the caller's, however
// large the tree. Without concurrency nothing ever suspends and the whole
// copy runs on the caller's thread.

#include "treecopy/copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "treecopy/cancel_context.h"
#include "treecopy/descriptor_budget.h"
#include "treecopy/internal/fd.h"
#include "treecopy/internal/ops.h"
#include "treecopy/path.h"
#include "treecopy/semaphore.h"
#include "treecopy/task.h"
#include "treecopy/task_group.h"
#include "treecopy/worker_pool.h"

namespace treecopy {

namespace {

using internal::IntentAccess;
using internal::RetryEintr;
using internal::UniqueFd;

// Threads a call may use, whatever NumOfWorkers asks for.
constexpr int64_t kMaxThreads = 256;
// Descriptors one thread holds at most: a file copy's source and
// destination; with OnDirExists set, a tree removal's three.
constexpr int64_t kDescriptorsPerThread = 2;
constexpr int64_t kDescriptorsPerRemovingThread = 3;
// Links followed one after another before the chain counts as a loop.
constexpr int kMaxLinksFollowed = 40;
// Buffer of the plain read-and-write copy when the caller sets no size.
constexpr size_t kDefaultBufferSize = size_t{256} * 1024;
constexpr size_t kListingBufferSize = size_t{64} * 1024;

// A slot of the call's semaphore that a task may hold.
struct Slot {
  Semaphore* sem = nullptr;
  bool held = false;
  void Release() {
    if (held) {
      held = false;
      sem->Release(1);
    }
  }
};

// The source directories above an entry, to stop a followed link that leads
// back into its own ancestry.
struct Lineage {
  dev_t dev;
  ino_t ino;
  const Lineage* parent;
};

// What a task carries down its recursion.
struct Walk {
  Slot* slot = nullptr;  // the slot the entry's task holds, if any
  const Lineage* lineage = nullptr;
  int links_followed = 0;
};

}  // namespace

// The first exception of a call. Thread-safe.
class internal::ThrownSlot {
 public:
  void Keep(std::exception_ptr e) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!first_) first_ = std::move(e);
  }
  std::exception_ptr first() const {
    std::lock_guard<std::mutex> lock(mu_);
    return first_;
  }

 private:
  mutable std::mutex mu_;
  std::exception_ptr first_;
};

namespace {

// Called inside a catch handler at a task's boundary: keeps the exception
// for Copy to rethrow, and returns the failure that ends the entry, so that
// the entry's directory stops as it would on any failure.
Error KeepException(const Options& options, const std::string& src) {
  std::exception_ptr e = std::current_exception();
  IntentAccess::Get(options).thrown->Keep(e);
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    what = x.what();
  } catch (...) {
  }
  return Error::Text("copy " + src + ": exception: " + what);
}

char* ThreadBuffer(size_t size) {
  // One per thread, kept for the thread's life: no allocation per file.
  thread_local std::unique_ptr<char[]> buffers[2];
  auto& buffer = buffers[size == kListingBufferSize ? 0 : 1];
  if (!buffer) buffer.reset(new char[size]);
  return buffer.get();
}

std::string LastElement(const std::string& path) {
  std::string clean = CleanPath(path);
  size_t cut = clean.rfind('/');
  if (cut == std::string::npos || clean.size() == 1) return clean;
  return clean.substr(cut + 1);
}

// Calls each(name) for every entry of the open directory fd except "." and
// ".." and entries with inode number 0. Returns 0, the errno of a failed
// read, or whatever nonzero value each returned (which stops the reading).
template <class Each>
int ForEachName(int fd, Each&& each) {
  char* buffer = ThreadBuffer(kListingBufferSize);
  for (;;) {
    ssize_t n = RetryEintr([&] { return ::getdents64(fd, buffer, kListingBufferSize); });
    if (n < 0) return errno;
    if (n == 0) return 0;
    for (ssize_t off = 0; off < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(buffer + off);
      off += d->d_reclen;
      const char* name = d->d_name;
      if (d->d_ino == 0 || (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))) continue;
      if (int stop = each(name)) return stop;
    }
  }
}

// ---------------------------------------------------------------------------
// Byte copy

// The source file itself as a Reader, for WrapReader and buffered copies.
class FdReader : public Reader {
 public:
  FdReader(int fd, const std::string& path) : fd_(fd), path_(path) {}
  ReadResult Read(std::span<char> buffer) override {
    ssize_t n = RetryEintr([&] { return ::read(fd_, buffer.data(), buffer.size()); });
    if (n < 0) return {0, Error::Path("read", path_, errno)};
    return {static_cast<size_t>(n), Error()};
  }

 private:
  int fd_;
  const std::string& path_;
};

Error WriteAll(int fd, const char* data, size_t size, const std::string& dest) {
  while (size > 0) {
    ssize_t n = RetryEintr([&] { return ::write(fd, data, size); });
    if (n < 0) return Error::Path("write", dest, errno);
    data += n;
    size -= static_cast<size_t>(n);
  }
  return Error();
}

Error CopyThroughBuffer(Reader& reader, int dest_fd, const std::string& dest, char* buffer, size_t size) {
  for (;;) {
    ReadResult r = reader.Read(std::span<char>(buffer, size));
    if (r.count > 0) {
      Error error = WriteAll(dest_fd, buffer, r.count, dest);
      if (error) return error;
    }
    if (r.error) return r.error;
    if (r.count == 0) return Error();
  }
}

// Copies inside the kernel, falling back to reads and writes where the
// kernel cannot.
Error CopyFileBytes(int src_fd, const std::string& src, int dest_fd, const std::string& dest, int64_t expected) {
  // Ask for everything: the kernel caps each call itself, and a request cut
  // to the file's size made runs of the same copy vary (up to 3x) here.
  constexpr size_t kAsMuchAsPossible = size_t{0x7fffffffc0000000};
  int64_t copied = 0;
  for (;;) {
    ssize_t n = ::copy_file_range(src_fd, nullptr, dest_fd, nullptr, kAsMuchAsPossible, 0);
    if (n > 0) {
      copied += n;
      continue;
    }
    if (n == 0) {
      // Some file systems (proc, sys) report 0 for files that do have
      // bytes; let plain reads confirm an end that comes early.
      if (copied == 0 || copied < expected) break;
      return Error();
    }
    switch (errno) {
      case EINTR:
        continue;
      case EXDEV:       // the two files are on different file systems
      case ENOSYS:      // the kernel lacks the call, or a filter refuses it
      case EOPNOTSUPP:  // the file system does not support it
      case EPERM:       // a seccomp filter or an immutable target
      case EINVAL:      // a file kind or offset the call does not take
        break;
      default:
        return Error::CopyRange(dest, errno);
    }
    break;
  }
  // File offsets stand where the kernel copy left them.
  FdReader reader(src_fd, src);
  return CopyThroughBuffer(reader, dest_fd, dest, ThreadBuffer(kDefaultBufferSize), kDefaultBufferSize);
}

// ---------------------------------------------------------------------------
// Regular files

Error onError(const std::string& src, const std::string& dest, Error error, const Options& options) {
  if (!options.OnError) return error;
  return options.OnError(src, dest, std::move(error));
}

// True when the open descriptor fd is still the entry that status
// describes (same device, inode and kind); false when the entry was replaced
// since it was listed. A status without a raw record cannot be checked.
bool SameEntry(int fd, const FileStatus& status) {
  const struct stat* listed = status.Sys();
  if (listed == nullptr) return true;
  struct stat now;
  if (RetryEintr([&] { return ::fstat(fd, &now); }) != 0) return false;
  return now.st_dev == listed->st_dev && now.st_ino == listed->st_ino &&
         (now.st_mode & S_IFMT) == (listed->st_mode & S_IFMT);
}

Error fcopy(const std::string& src, const std::string& dest, const FileStatus& status, const Options& options) {
  Error slot;
  // Declared before the destination, so the destination closes first on
  // every way out.
  UniqueFd src_fd;
  std::unique_ptr<SourceFile> fs_file;
  if (options.FS) {
    Error error = options.FS->Open(src, &fs_file);
    if (error) return error.NotFound() ? Error() : error;
  } else {
    // Never through a link in the last element, and never blocking (a pipe
    // swapped in would hold the open for ever): then make sure the entry is
    // still the one that was listed. One that is gone or was replaced
    // counts as copied, and nothing is made for it.
    src_fd = UniqueFd(
        RetryEintr([&] { return ::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
    if (!src_fd.valid()) {
      if (errno == ENOENT || errno == ELOOP) return Error();
      return Error::Path("open", src, errno);
    }
    if (!SameEntry(src_fd.get(), status)) return Error();
    // Devices (copied with Specials) are read the ordinary, blocking way.
    if (!S_ISREG(status.Mode())) {
      int flags = ::fcntl(src_fd.get(), F_GETFL);
      if (flags >= 0) ::fcntl(src_fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    }
  }
  auto close_source = [&] {
    if (fs_file) {
      slot.Update(fs_file->Close());
    } else if (int err = src_fd.Close()) {
      slot.Update(Error::Path("close", src, err));
    }
  };
  auto fail = [&](Error error) {
    slot = std::move(error);
    close_source();
    return std::move(slot);
  };

  // Under the library's own controls a new file stays private to the
  // copying user until its final mode is applied; the open is non-blocking
  // so that a pipe or device at the destination cannot hold it.
  const mode_t create_mode =
      internal::AppliesSourceModes(options.PermissionControl) ? internal::kPrivateFileMode : internal::kOpenFileMode;
  auto open_dest = [&] {
    return UniqueFd(RetryEintr(
        [&] { return ::open(dest.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, create_mode); }));
  };
  // The parent usually exists: try the destination first and make parents
  // only when the open says they are missing.
  UniqueFd dest_fd = open_dest();
  if (!dest_fd.valid() && (errno == ENOENT || errno == ENOTDIR)) {
    Error error = internal::mkdirAll(ParentPath(dest), 0777);
    if (error) return fail(std::move(error));
    dest_fd = open_dest();
  }
  // Bytes go into regular files only: a pipe, socket or device already at
  // the destination (or where a link there leads) is an entry in the way.
  if (!dest_fd.valid()) return fail(Error::Path("open", dest, errno == ENXIO ? EEXIST : errno));
  {
    struct stat st;
    if (RetryEintr([&] { return ::fstat(dest_fd.get(), &st); }) != 0) return fail(Error::Path("open", dest, errno));
    if (!S_ISREG(st.st_mode)) {
      dest_fd.Close();
      return fail(Error::Path("open", dest, EEXIST));
    }
  }
  auto fail_open = [&](Error error) {
    slot = std::move(error);
    dest_fd.Close();
    close_source();
    return std::move(slot);
  };

  PermissionDecision decision = options.PermissionControl(status, dest);
  if (decision.error) return fail_open(std::move(decision.error));
  decision.finisher.ApplyThrough(dest_fd.get(), &slot);
  if (slot) return fail_open(std::move(slot));

  Error copy_error;
  if (options.CopyBufferSize > 0 || options.FS || options.WrapReader) {
    FdReader file_reader(src_fd.get(), src);
    Reader* reader = fs_file ? static_cast<Reader*>(fs_file.get()) : &file_reader;
    std::unique_ptr<Reader> wrapped;
    if (options.WrapReader) {
      wrapped = options.WrapReader(*reader);
      if (wrapped) reader = wrapped.get();
    }
    if (options.CopyBufferSize > 0) {
      // The caller chose the size; a size that cannot be had is an error.
      std::unique_ptr<char, decltype(&std::free)> buffer(
          static_cast<char*>(std::malloc(static_cast<size_t>(options.CopyBufferSize))), &std::free);
      if (!buffer || options.CopyBufferSize > SIZE_MAX) {
        return fail_open(Error::Text(
            "allocate copy buffer of " + std::to_string(options.CopyBufferSize) + " bytes: " + ErrnoReason(ENOMEM),
            ENOMEM));
      }
      copy_error =
          CopyThroughBuffer(*reader, dest_fd.get(), dest, buffer.get(), static_cast<size_t>(options.CopyBufferSize));
    } else {
      copy_error = CopyThroughBuffer(*reader, dest_fd.get(), dest, ThreadBuffer(kDefaultBufferSize),
                                     kDefaultBufferSize);
    }
  } else {
    copy_error = CopyFileBytes(src_fd.get(), src, dest_fd.get(), dest, status.Size());
  }
  if (copy_error) return fail_open(std::move(copy_error));

  if (options.Sync && RetryEintr([&] { return ::fsync(dest_fd.get()); }) != 0) {
    slot.Update(Error::Path("sync", dest, errno));
  }
  if (options.PreserveOwner) {
    Error error = internal::preserveOwner(src, dest, &status, dest_fd.get());
    if (error) return fail_open(std::move(error));
  }
  // Linux clears set-user-ID and set-group-ID when the owner changes (and
  // when an unprivileged process writes), so such a mode is applied again.
  if (auto mode = decision.finisher.mode(); mode && (*mode & (S_ISUID | S_ISGID)) != 0) {
    if (RetryEintr([&] { return ::fchmod(dest_fd.get(), *mode); }) != 0) {
      return fail_open(Error::Path("chmod", dest, errno));
    }
  }
  if (options.PreserveTimes) {
    Error error = internal::preserveTimes(status, dest, dest_fd.get());
    if (error) return fail_open(std::move(error));
  }
  if (int err = dest_fd.Close()) slot.Update(Error::Path("close", dest, err));
  close_source();
  return slot;
}

// ---------------------------------------------------------------------------
// Symbolic links

// Reads the whole text of the link at path; returns 0 or the errno.
int ReadLinkText(const std::string& path, std::string* text) {
  std::vector<char> buffer(256);
  for (;;) {
    ssize_t n = RetryEintr([&] { return ::readlink(path.c_str(), buffer.data(), buffer.size()); });
    if (n < 0) return errno;
    if (static_cast<size_t>(n) < buffer.size()) {
      text->assign(buffer.data(), static_cast<size_t>(n));
      return 0;
    }
    buffer.resize(buffer.size() * 2);
  }
}

struct LinkCopy {
  bool made = false;
  Error error;
};

LinkCopy lcopy(const std::string& src, const std::string& dest) {
  std::string text;
  if (int err = ReadLinkText(src, &text)) {
    if (err == ENOENT) return {};  // gone since its listing
    return {false, Error::Path("readlink", src, err)};
  }
  if (RetryEintr([&] { return ::symlink(text.c_str(), dest.c_str()); }) != 0) return {false, Error::Paths("symlink", text, dest, errno)};
  return {true, Error()};
}

// ---------------------------------------------------------------------------
// Dispatch and directories

Task<Error> copyNextOrSkip(const std::string& src, const std::string& dest, const FileStatus& status,
                           const Options& options, Walk walk);

Task<Error> onsymlink(const std::string& src, const std::string& dest, const Options& options, Walk walk) {
  const SymlinkAction action = options.OnSymlink(src);
  if (action == RecreateSymlink) {
    // The link's status is read before its text: reading the text moves
    // the link's access time to now.
    struct stat link_status;
    int stat_errno = 0;
    if (options.PreserveTimes &&
        RetryEintr([&] { return ::fstatat(AT_FDCWD, src.c_str(), &link_status, AT_SYMLINK_NOFOLLOW); }) != 0) {
      stat_errno = errno;
      if (stat_errno == ENOENT) co_return Error();
    }
    LinkCopy made = lcopy(src, dest);
    if (made.error) co_return made.error;
    if (!made.made || !options.PreserveTimes) co_return Error();
    if (stat_errno != 0) co_return Error::Errno(stat_errno);
    co_return internal::preserveLtimesFrom(link_status, dest);
  }
  if (action != FollowSymlink) co_return Error();

  if (walk.links_followed >= kMaxLinksFollowed) co_return Error::Path("lstat", src, ELOOP);
  std::string text;
  if (int err = ReadLinkText(src, &text)) co_return Error::Path("readlink", src, err);
  std::string target = !text.empty() && text[0] == '/' ? text : JoinPath(ParentPath(src), text);
  struct stat st;
  if (RetryEintr([&] { return ::lstat(target.c_str(), &st); }) != 0) co_return Error::Path("lstat", target, errno);
  FileStatus target_status = FileStatus::FromSystem(LastElement(target), st);
  ++walk.links_followed;
  Error error = co_await copyNextOrSkip(target, dest, target_status, options, walk);
  co_return error;
}

// Removes everything below the open directory top (at path), then top
// itself from parent_fd under name. Iterative, so any depth is fine, and it
// holds at most three descriptors at once: parent_fd, the directory being
// emptied, and the one being opened next. Links are removed, never
// followed. Returns the first failure; a directory that could not be
// emptied is left in place.
Error RemoveTree(int parent_fd, const std::string& name, const std::string& path) {
  struct Level {
    std::string name;
    dev_t dev;
    ino_t ino;
    std::vector<std::string> subdirs;  // still to be removed
    bool failed = false;
  };
  std::vector<Level> levels;
  auto path_of = [&](size_t depth) {
    std::string p = path;
    for (size_t i = 1; i <= depth && i < levels.size(); ++i) p += "/" + levels[i].name;
    return p;
  };
  Error first;

  auto enter = [&](int from_fd, const std::string& entry) -> UniqueFd {
    UniqueFd dir(RetryEintr(
        [&] { return ::openat(from_fd, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
    // Paths are put together only for an error: the tree may be very deep.
    auto where = [&] { return levels.empty() ? path : path_of(levels.size() - 1) + "/" + entry; };
    if (!dir.valid()) {
      if (int err = errno; err != ENOENT) first.Update(Error::Path("openfdat", where(), err));
      return dir;
    }
    struct stat st;
    if (RetryEintr([&] { return ::fstat(dir.get(), &st); }) != 0) {
      int err = errno;
      first.Update(Error::Path("fstatat", where(), err));
      return UniqueFd();
    }
    levels.push_back(Level{entry, st.st_dev, st.st_ino, {}, false});
    auto here = [&] { return path_of(levels.size() - 1); };
    // Unlink what is not a directory now; keep subdirectories for later.
    Level& level = levels.back();
    std::vector<std::string> names;
    if (int err = ForEachName(dir.get(), [&](const char* n) {
          names.emplace_back(n);
          return 0;
        })) {
      first.Update(Error::Path("readdirnames", here(), err));
      level.failed = true;
      return dir;
    }
    for (auto& n : names) {
      if (RetryEintr([&] { return ::unlinkat(dir.get(), n.c_str(), 0); }) == 0 || errno == ENOENT) continue;
      if (errno == EISDIR || errno == EPERM || errno == EACCES) {
        int unlink_errno = errno;
        struct stat entry_st;
        if (RetryEintr([&] { return ::fstatat(dir.get(), n.c_str(), &entry_st, AT_SYMLINK_NOFOLLOW); }) != 0) {
          if (errno == ENOENT) continue;
          int err = errno;
          first.Update(Error::Path("fstatat", here() + "/" + n, err));
          level.failed = true;
          continue;
        }
        if (S_ISDIR(entry_st.st_mode)) {
          level.subdirs.push_back(std::move(n));
          continue;
        }
        errno = unlink_errno;
      }
      int err = errno;
      first.Update(Error::Path("unlinkat", here() + "/" + n, err));
      level.failed = true;
    }
    return dir;
  };

  UniqueFd current = enter(parent_fd, name);
  if (!current.valid()) return first;
  while (!levels.empty()) {
    if (!levels.back().subdirs.empty()) {
      std::string next = std::move(levels.back().subdirs.back());
      levels.back().subdirs.pop_back();
      UniqueFd child = enter(current.get(), next);  // pushes a level when it succeeds
      if (child.valid()) {
        current = std::move(child);
      } else {
        levels.back().failed = true;
      }
      continue;
    }
    // This level is empty (or failed): go up and remove it from its parent.
    const size_t depth = levels.size() - 1;
    const bool failed = levels.back().failed;
    auto where = [&] { return path_of(depth); };  // valid until the pop below
    int up_fd = parent_fd;
    UniqueFd up;
    if (depth > 0) {
      // Up through "..", checked against the directory we came down from,
      // so that a directory moved meanwhile cannot lead elsewhere.
      up = UniqueFd(RetryEintr([&] { return ::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
      int up_errno = up.valid() ? ENOENT : errno;
      struct stat st;
      if (!up.valid() || RetryEintr([&] { return ::fstat(up.get(), &st); }) != 0 ||
          st.st_dev != levels[depth - 1].dev || st.st_ino != levels[depth - 1].ino) {
        first.Update(Error::Path("openfdat", where() + "/..", up_errno));
        return first;
      }
      up_fd = up.get();
    }
    current.Close();
    if (!failed && RetryEintr([&] { return ::unlinkat(up_fd, levels.back().name.c_str(), AT_REMOVEDIR); }) != 0 &&
        errno != ENOENT) {
      int err = errno;
      first.Update(Error::Path("unlinkat", where(), err));
      if (depth > 0) levels[depth - 1].failed = true;
    } else if (failed && depth > 0) {
      levels[depth - 1].failed = true;
    }
    levels.pop_back();
    current = std::move(up);
  }
  return first;
}

// Removes path and everything below it without following links; a path
// that does not exist counts as removed.
Error RemoveAllAt(int parent_fd, const std::string& name, const std::string& path) {
  if (RetryEintr([&] { return ::unlinkat(parent_fd, name.c_str(), 0); }) == 0 || errno == ENOENT) return Error();
  int unlink_errno = errno;
  if (unlink_errno != EISDIR && unlink_errno != EPERM && unlink_errno != EACCES) {
    return Error::Path("unlinkat", path, unlink_errno);
  }
  struct stat st;
  if (RetryEintr([&] { return ::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW); }) != 0) {
    return errno == ENOENT ? Error() : Error::Path("fstatat", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) return Error::Path("unlinkat", path, unlink_errno);
  return RemoveTree(parent_fd, name, path);
}

Error RemoveAll(const std::string& path) {
  if (path.empty()) return Error();
  std::string_view trimmed(path);
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (trimmed == "." || trimmed.ends_with("/.")) return Error::Path("RemoveAll", path, EINVAL);
  std::string parent = ParentPath(trimmed);
  UniqueFd parent_fd(RetryEintr([&] { return ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!parent_fd.valid()) return errno == ENOENT ? Error() : Error::Path("open", parent, errno);
  return RemoveAllAt(parent_fd.get(), LastElement(std::string(trimmed)), path);
}

// Settles what to do about an existing destination: {skip, error}.
FlagResult onDirExists(const std::string& src, const std::string& dest, const Options& options) {
  struct stat st;
  if (RetryEintr([&] { return ::stat(dest.c_str(), &st); }) == 0) {
    if (options.OnDirExists && dest != IntentAccess::Get(options).dest) {
      switch (options.OnDirExists(src, dest)) {
        case ReplaceDir:
          return {false, RemoveAll(dest)};
        case LeaveDirUntouched:
          return {true, Error()};
        default:
          break;
      }
    }
    return {false, Error()};
  }
  if (errno != ENOENT) return {true, Error::Path("stat", dest, errno)};
  return {false, Error()};
}

// Lists a directory of the real file system, sorted by name. A directory
// that is gone, or is no longer the one that status describes (replaced by
// a link, a file or another directory since it was listed), sets *vanished
// and yields no entries.
Error ListDirectory(const std::string& path, const FileStatus& status, std::vector<FileStatus>* entries,
                    bool* vanished) {
  *vanished = false;
  UniqueFd dir(
      RetryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!dir.valid()) {
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) {
      *vanished = true;
      return Error();
    }
    return Error::Path("open", path, errno);
  }
  if (!SameEntry(dir.get(), status)) {
    *vanished = true;
    return Error();
  }
  std::string failed_name;
  int read_errno = ForEachName(dir.get(), [&](const char* name) {
    struct stat st;
    if (RetryEintr([&] { return ::fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW); }) != 0) {
      if (errno == ENOENT) return 0;  // gone since the names were read
      failed_name = name;
      return errno;
    }
    entries->push_back(FileStatus::FromSystem(name, st));
    return 0;
  });
  if (read_errno != 0) {
    entries->clear();
    if (!failed_name.empty()) return Error::Path("lstat", path + "/" + failed_name, read_errno);
    return Error::Path("readdirent", path, read_errno);
  }
  // Byte order of the names; std::string compares bytes as unsigned.
  std::sort(entries->begin(), entries->end(),
            [](const FileStatus& a, const FileStatus& b) { return a.Name() < b.Name(); });
  return Error();
}

Task<Error> dcopySequential(const std::string& src, const std::string& dest, const std::vector<FileStatus>& entries,
                            const Options& options, Walk walk) {
  for (const FileStatus& entry : entries) {
    std::string entry_src = JoinPath(src, entry.Name());
    std::string entry_dest = JoinPath(dest, entry.Name());
    Error error;
    try {
      error = co_await copyNextOrSkip(entry_src, entry_dest, entry, options, walk);
    } catch (...) {
      error = KeepException(options, entry_src);
    }
    if (error) co_return error;
  }
  co_return Error();
}

// One directory's concurrent walk: the state its entry tasks share.
struct DirectoryRun {
  // A non-directory entry queued for a slot.
  struct EntryWaiter final : Semaphore::Waiter {
    DirectoryRun* run = nullptr;
    void Granted() override { run->Start(static_cast<size_t>(this - run->waiters.get()), true); }
    void Cancelled(Error error) override { run->group.Done(std::move(error)); }
  };

  DirectoryRun(const std::string& src_dir, const std::string& dest_dir, const std::vector<FileStatus>& list,
               const Options& opts, Walk parent_walk)
      : src(src_dir),
        dest(dest_dir),
        entries(list),
        options(opts),
        intent(IntentAccess::Get(opts)),
        walk(parent_walk),
        group(intent.ctx, intent.pool.get()),
        waiters(new EntryWaiter[list.size()]) {
    for (size_t i = 0; i < list.size(); ++i) waiters[i].run = this;
  }

  void Start(size_t index, bool holds_slot) {
    intent.pool->Schedule(RunEntry(this, index, holds_slot).handle());
  }

  static Job RunEntry(DirectoryRun* run, size_t index, bool holds_slot) {
    const FileStatus& entry = run->entries[index];
    std::string entry_src = JoinPath(run->src, entry.Name());
    std::string entry_dest = JoinPath(run->dest, entry.Name());
    Slot slot{run->intent.sem.get(), holds_slot};
    Walk walk = run->walk;
    walk.slot = &slot;
    Error error;
    try {
      error = co_await copyNextOrSkip(entry_src, entry_dest, entry, run->options, walk);
    } catch (...) {
      error = KeepException(run->options, entry_src);
    }
    slot.Release();
    // The last thing that touches run: the directory may be gone after it.
    run->group.Done(std::move(error));
  }

  const std::string& src;
  const std::string& dest;
  const std::vector<FileStatus>& entries;
  const Options& options;
  const internal::Intent& intent;
  Walk walk;
  TaskGroup group;
  std::unique_ptr<EntryWaiter[]> waiters;
};

Task<Error> dcopyConcurrent(const std::string& src, const std::string& dest, const std::vector<FileStatus>& entries,
                            const Options& options, Walk walk) {
  DirectoryRun run(src, dest, entries, options, walk);
  Semaphore& sem = *run.intent.sem;
  for (size_t i = 0; i < entries.size(); ++i) {
    run.group.Add();
    if (entries[i].IsDir()) {
      run.Start(i, false);
      continue;
    }
    switch (sem.Acquire(run.group.context(), 1, &run.waiters[i])) {
      case Semaphore::Acquired::kNow:
        run.Start(i, true);
        break;
      case Semaphore::Acquired::kQueued:
        break;
      case Semaphore::Acquired::kCancelled:
        run.group.Done(Error::Canceled());
        break;
    }
  }
  Error error = co_await run.group.Wait();
  co_return error;
}

Task<Error> dcopy(const std::string& src, const std::string& dest, const FileStatus& status, const Options& options,
                  Walk walk) {
  // A followed link's task arrives here holding a slot: give it back, or
  // enough such tasks would hold every slot while their entries wait.
  if (walk.slot != nullptr) walk.slot->Release();
  walk.slot = nullptr;

  Lineage self{};
  if (const struct stat* st = status.Sys()) {
    for (const Lineage* up = walk.lineage; up != nullptr; up = up->parent) {
      if (up->dev == st->st_dev && up->ino == st->st_ino) co_return Error::Path("lstat", src, ELOOP);
    }
    self = Lineage{st->st_dev, st->st_ino, walk.lineage};
    walk.lineage = &self;
  }

  FlagResult exists = onDirExists(src, dest, options);
  if (exists.error) co_return exists.error;
  if (exists.flag) co_return Error();

  PermissionDecision decision = options.PermissionControl(status, dest);
  if (decision.error) co_return decision.error;

  Error result;
  std::vector<FileStatus> entries;
  bool vanished = false;
  Error listing = options.FS ? options.FS->ReadDir(src, &entries) : ListDirectory(src, status, &entries, &vanished);
  if (listing || vanished) {
    // A directory that vanished since its status was taken counts as
    // copied, empty.
    result = std::move(listing);
    decision.finisher(&result);
    co_return result;
  }

  FlagResult concurrent;
  try {
    concurrent = shouldCopyDirectoryConcurrent(src, dest, options);
  } catch (...) {
    // The directory was made: it still gets its mode below.
    concurrent.error = KeepException(options, src);
  }
  if (concurrent.error) {
    result = std::move(concurrent.error);
  } else {
    Error walked;
    if (concurrent.flag) {
      walked = co_await dcopyConcurrent(src, dest, entries, options, walk);
    } else {
      walked = co_await dcopySequential(src, dest, entries, options, walk);
    }
    result = std::move(walked);
  }
  // The entry list is done with; free it before the directory's last steps.
  std::vector<FileStatus>().swap(entries);
  if (!result && options.PreserveTimes) result = internal::preserveTimes(status, dest);
  if (!result && options.PreserveOwner) result = internal::preserveOwner(src, dest, &status);
  decision.finisher(&result);
  co_return result;
}

Task<Error> switchboard(const std::string& src, const std::string& dest, const FileStatus& status,
                        const Options& options, Walk walk) {
  const uint32_t mode = status.Mode();
  if ((S_ISBLK(mode) || S_ISCHR(mode)) && !options.Specials) co_return onError(src, dest, Error(), options);
  Error error;
  if (S_ISLNK(status.Mode())) {
    error = co_await onsymlink(src, dest, options, walk);
  } else if (status.IsDir()) {
    error = co_await dcopy(src, dest, status, options, walk);
  } else if (S_ISFIFO(status.Mode())) {
    error = internal::pcopy(dest, status);
  } else {
    error = fcopy(src, dest, status, options);
  }
  co_return onError(src, dest, std::move(error), options);
}

Task<Error> copyNextOrSkip(const std::string& src, const std::string& dest, const FileStatus& status,
                           const Options& options, Walk walk) {
  if (options.Skip) {
    FlagResult skip = options.Skip(status, src, dest);
    if (skip.error) co_return skip.error;
    if (skip.flag) co_return Error();
  }
  Error error = co_await switchboard(src, dest, status, options, walk);
  co_return error;
}

Job RunTop(const std::string& src, const std::string& dest, const FileStatus& status, const Options& options,
           Error* result) {
  try {
    *result = co_await switchboard(src, dest, status, options, Walk{});
  } catch (...) {
    *result = KeepException(options, src);
  }
  if (auto& pool = IntentAccess::Get(options).pool) pool->Finish();
}

}  // namespace

Error Copy(const std::string& src, const std::string& dest) { return Copy(src, dest, getDefaultOptions(src, dest)); }

Error Copy(const std::string& src, const std::string& dest, const Options& caller_options) {
  const Options options = [&] {
    Options resolved = assureOptions(src, dest, &caller_options);
    auto& intent = IntentAccess::Get(resolved);
    intent.thrown = std::make_shared<internal::ThrownSlot>();
    if (resolved.NumOfWorkers > 1) {
      intent.sem = std::make_shared<Semaphore>(resolved.NumOfWorkers);
      intent.ctx = CancelContext();
      // One thread per slot, plus one so that listing and making
      // directories go on while every slot holder waits on slow I/O; the
      // caller's thread works too. Descriptors are open only while a
      // thread runs a step (a step never waits with one open), so what the
      // limit in force leaves decides how many threads may run at once.
      const int64_t wanted = std::min(resolved.NumOfWorkers, kMaxThreads) + 2;
      const int64_t per_thread = resolved.OnDirExists ? kDescriptorsPerRemovingThread : kDescriptorsPerThread;
      const int64_t fit = FreeDescriptors(wanted * per_thread) / per_thread;
      const int64_t extra = std::clamp<int64_t>(fit, 1, wanted) - 1;
      intent.pool = std::make_shared<WorkerPool>(static_cast<size_t>(extra));
    } else {
      intent.sem.reset();
      intent.ctx = CancelContext();
      intent.pool.reset();
    }
    return resolved;
  }();

  FileStatus status;
  if (options.FS) {
    Error error = options.FS->Stat(src, &status);
    if (error) return onError(src, dest, std::move(error), options);
  } else {
    struct stat st;
    if (RetryEintr([&] { return ::lstat(src.c_str(), &st); }) != 0) return onError(src, dest, Error::Path("lstat", src, errno), options);
    status = FileStatus::FromSystem(LastElement(src), st);
  }

  Error result;
  // Runs on this thread until the first wait; without concurrency nothing
  // waits and the copy is complete when resume returns.
  RunCoroutine(RunTop(src, dest, status, options, &result).handle());
  if (auto& pool = IntentAccess::Get(options).pool) pool->RunUntilFinished();
  // Every task has ended: now the first exception may leave.
  if (std::exception_ptr e = IntentAccess::Get(options).thrown->first()) std::rethrow_exception(e);
  return result;
}

}  // namespace treecopy
