// The copy itself: entry, dispatch by kind, regular files, directories (one
// entry after another or concurrently) and symbolic links.
//
// Where entries are. A directory being copied holds its source and
// destination directories open while its entries are copied, and every call
// on an entry goes relative to them (openat, fstatat, mkdirat, symlinkat,
// readlinkat, mknodat, utimensat), so the kernel walks one name instead of
// the whole path. Paths are still carried for the messages and the hooks.
// Directories may hold two descriptors each only while the call's spare
// descriptors last (CallState::spare_descriptors); one that finds none
// copies its entries by path, with the same checks.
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
// large the tree, and fewer when the descriptor limit leaves room for fewer
// (a thread holds a file's two descriptors only while it copies it, never
// while it waits). Without concurrency nothing ever suspends and the whole
// copy runs on the caller's thread.

#include "treecopy/copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "treecopy/cancel_context.h"
#include "treecopy/descriptor_budget.h"
#include "treecopy/internal/byte_copy.h"
#include "treecopy/internal/dir_io.h"
#include "treecopy/internal/ops.h"
#include "treecopy/internal/syscall.h"
#include "treecopy/path.h"
#include "treecopy/semaphore.h"
#include "treecopy/task.h"
#include "treecopy/task_group.h"
#include "treecopy/worker_pool.h"

namespace treecopy {

namespace {

using internal::At;
using internal::CallState;
using internal::IntentAccess;
using internal::RetryEintr;
using internal::UniqueFd;

// Threads a call may use, whatever NumOfWorkers asks for.
constexpr int64_t kMaxThreads = 256;
// Descriptors one thread holds at most: a file copy's source and
// destination; with OnDirExists set, a tree removal's three.
constexpr int64_t kDescriptorsPerThread = 2;
constexpr int64_t kDescriptorsPerRemovingThread = 3;
// Left to the caller and its hooks whatever the copy does.
constexpr int64_t kDescriptorsKeptFree = 16;
// Directories that hold their two descriptors at once, at most.
constexpr int64_t kMaxDirectoriesHeld = 4096;
// Links followed one after another before the chain counts as a loop.
constexpr int kMaxLinksFollowed = 40;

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

// A directory whose entries are being copied: its two directories held open,
// or AT_FDCWD for both when it works by path.
struct DirFds {
  int src = AT_FDCWD;
  int dest = AT_FDCWD;
  bool dest_made = false;  // made by this copy: no set-group-ID, our group
};

// What a task carries down its recursion.
struct Walk {
  Slot* slot = nullptr;  // the slot the entry's task holds, if any
  const Lineage* lineage = nullptr;
  int links_followed = 0;
  // The entry itself, for the *at calls.
  At src_at{AT_FDCWD, nullptr};
  At dest_at{AT_FDCWD, nullptr};
  bool dest_dir_made = false;  // the directory holding dest was made by this copy
};

// The walk of one entry of the directory fds (names are the entry's own;
// whole paths when the directory works by path).
Walk EntryWalk(const Walk& dir_walk, const DirFds& fds, const FileStatus& entry, const std::string& entry_src,
               const std::string& entry_dest) {
  Walk walk = dir_walk;
  walk.src_at = fds.src == AT_FDCWD ? At{AT_FDCWD, entry_src.c_str()} : At{fds.src, entry.Name().c_str()};
  walk.dest_at = fds.dest == AT_FDCWD ? At{AT_FDCWD, entry_dest.c_str()} : At{fds.dest, entry.Name().c_str()};
  walk.dest_dir_made = fds.dest_made;
  return walk;
}

CallState& Call(const Options& options) { return *IntentAccess::Get(options).call; }

bool TakeDescriptors(CallState& call, int64_t n) {
  int64_t spare = call.spare_descriptors.load(std::memory_order_relaxed);
  while (spare >= n) {
    if (call.spare_descriptors.compare_exchange_weak(spare, spare - n, std::memory_order_relaxed)) return true;
  }
  return false;
}

// Called inside a catch handler at a task's boundary: keeps the exception
// for Copy to rethrow, and returns the failure that ends the entry, so that
// the entry's directory stops as it would on any failure.
Error KeepException(const Options& options, const std::string& src) {
  std::exception_ptr e = std::current_exception();
  Call(options).Keep(e);
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    what = x.what();
  } catch (...) {
  }
  return Error::Text("copy " + src + ": exception: " + what);
}

std::string LastElement(const std::string& path) {
  std::string clean = CleanPath(path);
  size_t cut = clean.rfind('/');
  if (cut == std::string::npos || clean.size() == 1) return clean;
  return clean.substr(cut + 1);
}

// ---------------------------------------------------------------------------
// Regular files

Error onError(const std::string& src, const std::string& dest, Error error, const Options& options) {
  if (!options.OnError) return error;
  return options.OnError(src, dest, std::move(error));
}

// The status of the source entry at, links not followed, for an entry
// listed by kind alone that could not be opened: the failure its listing
// would have reported ("lstat"), or none with *st filled. Gone counts as
// *gone.
Error StatusByName(const std::string& src, At at, struct stat* st, bool* gone) {
  *gone = false;
  if (RetryEintr([&] { return ::fstatat(at.fd, at.name, st, AT_SYMLINK_NOFOLLOW); }) == 0) return Error();
  if (errno == ENOENT) {
    *gone = true;
    return Error();
  }
  return Error::Path("lstat", src, errno);
}

Error fcopy(const std::string& src, const std::string& dest, const FileStatus& listed, const Options& options,
            const Walk& walk) {
  Error slot;
  // Declared before the destination, so the destination closes first on
  // every way out.
  UniqueFd src_fd;
  std::unique_ptr<SourceFile> fs_file;
  FileStatus opened;  // the status of what was opened
  const FileStatus* status_ptr = &listed;
  int64_t size = listed.Size();
  if (options.FS) {
    Error error = options.FS->Open(src, &fs_file);
    if (error) return error.NotFound() ? Error() : error;
  } else {
    // Never through a link in the last element, and never blocking (a pipe
    // swapped in would hold the open for ever): then make sure the entry is
    // still the one that was listed. One that is gone or was replaced
    // counts as copied, and nothing is made for it.
    src_fd = UniqueFd(RetryEintr(
        [&] { return ::openat(walk.src_at.fd, walk.src_at.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
    if (!src_fd.valid()) {
      const int open_errno = errno;
      if (open_errno == ENOENT || open_errno == ELOOP) return Error();
      if (internal::ListedByKind(listed)) {
        struct stat st;
        bool gone = false;
        Error error = StatusByName(src, walk.src_at, &st, &gone);
        if (error || gone) return error;
      }
      return Error::Path("open", src, open_errno);
    }
    struct stat now;
    switch (internal::CheckEntry(src_fd.get(), listed, &now)) {
      case internal::Identity::kSame:
        break;
      case internal::Identity::kReplaced:
        return Error();
      case internal::Identity::kFailed:
        return Error::Path("lstat", src, errno);
    }
    // What was opened is what is copied, with its own mode, owner and times.
    opened = FileStatus::FromSystem(listed.Name(), now);
    status_ptr = &opened;
    size = now.st_size;
    // Devices (copied with Specials) are read the ordinary, blocking way.
    if (!S_ISREG(now.st_mode)) {
      int flags = ::fcntl(src_fd.get(), F_GETFL);
      if (flags >= 0) ::fcntl(src_fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    }
  }
  const FileStatus& status = *status_ptr;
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
  // copying user until its final mode is applied; under a caller's control
  // files are made as they always were.
  const CallState& call = Call(options);
  const uint32_t* own_added = internal::OwnControlAddedBits(options.PermissionControl);
  const mode_t create_mode = own_added != nullptr ? internal::kPrivateFileMode : internal::kOpenFileMode;
  // The open is non-blocking so that a pipe or device at the destination
  // cannot hold it. A file made here needs no check; one that was there is
  // truncated, and must be a regular file.
  auto open_dest = [&](int extra) {
    return UniqueFd(RetryEintr([&] {
      return ::openat(walk.dest_at.fd, walk.dest_at.name, O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC | extra,
                      create_mode);
    }));
  };
  // In a directory this copy made nothing is there yet; in one it merges
  // into, the file usually is.
  const bool expect_new = walk.dest_dir_made || walk.dest_at.fd == AT_FDCWD;
  UniqueFd dest_fd = open_dest(expect_new ? O_EXCL : O_TRUNC);
  bool fresh = expect_new && dest_fd.valid();
  if (!fresh && (errno == ENOENT || errno == ENOTDIR) && walk.dest_at.fd == AT_FDCWD) {
    // Only a top destination may lack its parents.
    Error error = internal::MakeDirAll(ParentPath(dest), 0777);
    if (error) return fail(std::move(error));
    dest_fd = open_dest(O_EXCL);
    fresh = dest_fd.valid();
  }
  if (!fresh && errno == EEXIST) dest_fd = open_dest(O_TRUNC);
  // Bytes go into regular files only: a pipe, socket or device already at
  // the destination (or where a link there leads) is an entry in the way.
  if (!dest_fd.valid()) return fail(Error::Path("open", dest, errno == ENXIO ? EEXIST : errno));
  if (!fresh) {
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

  // The final mode, before any byte is copied.
  std::optional<uint32_t> applied_mode;
  if (own_added != nullptr) {
    applied_mode = (status.Mode() | *own_added) & 07777;
    if (RetryEintr([&] { return ::fchmod(dest_fd.get(), *applied_mode); }) != 0) {
      return fail_open(Error::Path("chmod", dest, errno));
    }
  } else {
    PermissionDecision decision = options.PermissionControl(status, dest);
    if (decision.error) return fail_open(std::move(decision.error));
    decision.finisher.ApplyThrough(dest_fd.get(), &slot);
    if (slot) return fail_open(std::move(slot));
    applied_mode = decision.finisher.mode();
  }

  Error copy_error;
  if (options.CopyBufferSize > 0 || options.FS || options.WrapReader) {
    internal::FdReader file_reader(src_fd.get(), src);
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
      copy_error = internal::CopyThroughBuffer(
          *reader, dest_fd.get(), dest, std::span<char>(buffer.get(), static_cast<size_t>(options.CopyBufferSize)));
    } else {
      copy_error = internal::CopyThroughBuffer(*reader, dest_fd.get(), dest, internal::ThreadCopyBuffer());
    }
  } else {
    copy_error = internal::CopyFileBytes(src_fd.get(), src, dest_fd.get(), dest, size);
  }
  if (copy_error) return fail_open(std::move(copy_error));

  if (options.Sync && RetryEintr([&] { return ::fsync(dest_fd.get()); }) != 0) {
    slot.Update(Error::Path("sync", dest, errno));
  }
  bool owner_changed = false;
  if (options.PreserveOwner) {
    // A file just made in a directory this copy made already has the
    // copying user's owner and group: skip the call when those are wanted.
    const struct stat* sys = status.Sys();
    const bool already =
        fresh && walk.dest_dir_made && sys != nullptr && sys->st_uid == call.euid && sys->st_gid == call.egid;
    if (!already) {
      Error error = internal::preserveOwner(src, dest, &status, dest_fd.get());
      if (error) return fail_open(std::move(error));
      owner_changed = true;
    }
  }
  // Linux clears set-user-ID and set-group-ID when the owner changes (and
  // when an unprivileged process writes), so such a mode is applied again.
  if (applied_mode && (*applied_mode & (S_ISUID | S_ISGID)) != 0 && (owner_changed || call.euid != 0)) {
    if (RetryEintr([&] { return ::fchmod(dest_fd.get(), *applied_mode); }) != 0) {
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

// Reads the whole text of the link at; returns 0 or the errno.
int ReadLinkText(At at, std::string* text) {
  std::vector<char> buffer(256);
  for (;;) {
    ssize_t n = RetryEintr([&] { return ::readlinkat(at.fd, at.name, buffer.data(), buffer.size()); });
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

LinkCopy lcopy(const std::string& src, const std::string& dest, const Walk& walk) {
  std::string text;
  if (int err = ReadLinkText(walk.src_at, &text)) {
    if (err == ENOENT) return {};  // gone since its listing
    return {false, Error::Path("readlink", src, err)};
  }
  if (RetryEintr([&] { return ::symlinkat(text.c_str(), walk.dest_at.fd, walk.dest_at.name); }) != 0) {
    return {false, Error::Paths("symlink", text, dest, errno)};
  }
  return {true, Error()};
}

// ---------------------------------------------------------------------------
// Dispatch and directories

Task<Error> copyNextOrSkip(const std::string& src, const std::string& dest, const FileStatus& status,
                           const Options& options, Walk walk);

Task<Error> onsymlink(const std::string& src, const std::string& dest, const FileStatus& status, const Options& options,
                      Walk walk) {
  const SymlinkAction action = options.OnSymlink(src);
  if (action == RecreateSymlink) {
    // The link's times as it was listed, before its text is read (reading
    // it moves the access time to now); read here only when the status has
    // no record of them.
    struct stat link_status;
    const struct stat* times = status.Sys();
    int stat_errno = 0;
    if (options.PreserveTimes && times == nullptr) {
      if (RetryEintr([&] { return ::fstatat(walk.src_at.fd, walk.src_at.name, &link_status, AT_SYMLINK_NOFOLLOW); }) !=
          0) {
        stat_errno = errno;
        if (stat_errno == ENOENT) co_return Error();
      }
      times = &link_status;
    }
    LinkCopy made = lcopy(src, dest, walk);
    if (made.error) co_return made.error;
    if (!made.made || !options.PreserveTimes) co_return Error();
    if (stat_errno != 0) co_return Error::Errno(stat_errno);
    co_return internal::preserveLtimes(*times, walk.dest_at);
  }
  if (action != FollowSymlink) co_return Error();

  if (walk.links_followed >= kMaxLinksFollowed) co_return Error::Path("lstat", src, ELOOP);
  std::string text;
  if (int err = ReadLinkText(walk.src_at, &text)) co_return Error::Path("readlink", src, err);
  std::string target = !text.empty() && text[0] == '/' ? text : JoinPath(ParentPath(src), text);
  struct stat st;
  if (RetryEintr([&] { return ::lstat(target.c_str(), &st); }) != 0) co_return Error::Path("lstat", target, errno);
  FileStatus target_status = FileStatus::FromSystem(LastElement(target), st);
  ++walk.links_followed;
  // What the link leads to is found by its whole path; it goes where the
  // link would have gone.
  walk.src_at = At{AT_FDCWD, target.c_str()};
  Error error = co_await copyNextOrSkip(target, dest, target_status, options, walk);
  co_return error;
}

// Settles what to do about an existing destination: {skip, error}.
FlagResult onDirExists(const std::string& src, const std::string& dest, const Options& options, const Walk& walk) {
  struct stat st;
  if (RetryEintr([&] { return ::fstatat(walk.dest_at.fd, walk.dest_at.name, &st, 0); }) == 0) {
    if (options.OnDirExists && dest != IntentAccess::Get(options).dest) {
      switch (options.OnDirExists(src, dest)) {
        case ReplaceDir:
          return {false, internal::RemoveAll(dest)};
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

// Makes the destination directory as the library's own controls do: a top
// destination with its missing parents (0755), the directory itself private
// to the copying user (0700) until its mode is applied last. One that
// exists as a directory, or as a link to one, is used as it is. Failures
// read as a status check followed by the control's mkdir would read.
Error MakeOwnDestDir(const std::string& dest, At at, bool* made) {
  *made = false;
  if (at.fd == AT_FDCWD) return internal::MakeDirAll(dest, 0755, internal::kPrivateDirMode);
  if (RetryEintr([&] { return ::mkdirat(at.fd, at.name, internal::kPrivateDirMode); }) == 0) {
    *made = true;
    return Error();
  }
  const int mkdir_errno = errno;
  struct stat st;
  if (RetryEintr([&] { return ::fstatat(at.fd, at.name, &st, 0); }) == 0) {
    return S_ISDIR(st.st_mode) ? Error() : Error::Path("mkdir", dest, ENOTDIR);
  }
  if (errno != ENOENT) return Error::Path("stat", dest, errno);
  return Error::Path("mkdir", dest, mkdir_errno);
}

Task<Error> dcopySequential(const std::string& src, const std::string& dest, const std::vector<FileStatus>& entries,
                            const Options& options, Walk walk, DirFds fds) {
  for (const FileStatus& entry : entries) {
    std::string entry_src = JoinPath(src, entry.Name());
    std::string entry_dest = JoinPath(dest, entry.Name());
    Error error;
    try {
      error = co_await copyNextOrSkip(entry_src, entry_dest, entry, options,
                                      EntryWalk(walk, fds, entry, entry_src, entry_dest));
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
               const Options& opts, Walk dir_walk, DirFds dir_fds)
      : src(src_dir),
        dest(dest_dir),
        entries(list),
        options(opts),
        intent(IntentAccess::Get(opts)),
        walk(dir_walk),
        fds(dir_fds),
        group(intent.ctx, intent.pool.get()),
        waiters(new EntryWaiter[list.size()]) {
    for (size_t i = 0; i < list.size(); ++i) waiters[i].run = this;
  }

  void Start(size_t index, bool holds_slot) { intent.pool->Schedule(RunEntry(this, index, holds_slot).handle()); }

  static Job RunEntry(DirectoryRun* run, size_t index, bool holds_slot) {
    const FileStatus& entry = run->entries[index];
    std::string entry_src = JoinPath(run->src, entry.Name());
    std::string entry_dest = JoinPath(run->dest, entry.Name());
    Slot slot{run->intent.sem.get(), holds_slot};
    Walk walk = EntryWalk(run->walk, run->fds, entry, entry_src, entry_dest);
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
  DirFds fds;
  TaskGroup group;
  std::unique_ptr<EntryWaiter[]> waiters;
};

Task<Error> dcopyConcurrent(const std::string& src, const std::string& dest, const std::vector<FileStatus>& entries,
                            const Options& options, Walk walk, DirFds fds) {
  DirectoryRun run(src, dest, entries, options, walk, fds);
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

// Opens a source directory for listing, never through a link in its last
// element.
UniqueFd OpenSourceDir(At at) {
  return UniqueFd(
      RetryEintr([&] { return ::openat(at.fd, at.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
}

Task<Error> dcopy(const std::string& src, const std::string& dest, const FileStatus& listed, const Options& options,
                  Walk walk) {
  // A followed link's task arrives here holding a slot: give it back, or
  // enough such tasks would hold every slot while their entries wait.
  if (walk.slot != nullptr) walk.slot->Release();
  walk.slot = nullptr;

  // A directory listed by kind alone is opened first, and its status taken
  // from what was opened. Gone, or no longer a directory: left out, as an
  // entry gone before its status was taken.
  UniqueFd src_dir;
  FileStatus opened;
  const FileStatus* status_ptr = &listed;
  if (!options.FS && internal::ListedByKind(listed)) {
    src_dir = OpenSourceDir(walk.src_at);
    struct stat st;
    if (!src_dir.valid()) {
      if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) co_return Error();
      // It cannot be opened: go on as for a listed status, so that the
      // destination is made and the open fails below as it would have.
      bool gone = false;
      Error error = StatusByName(src, walk.src_at, &st, &gone);
      if (error || gone) co_return error;
      if (!S_ISDIR(st.st_mode)) co_return Error();
    } else if (RetryEintr([&] { return ::fstat(src_dir.get(), &st); }) != 0) {
      co_return Error::Path("lstat", src, errno);
    }
    opened = FileStatus::FromSystem(listed.Name(), st);
    status_ptr = &opened;
  }
  const FileStatus& status = *status_ptr;

  Lineage self{};
  if (const struct stat* st = status.Sys()) {
    for (const Lineage* up = walk.lineage; up != nullptr; up = up->parent) {
      if (up->dev == st->st_dev && up->ino == st->st_ino) co_return Error::Path("lstat", src, ELOOP);
    }
    self = Lineage{st->st_dev, st->st_ino, walk.lineage};
    walk.lineage = &self;
  }

  // With the library's own control and no OnDirExists hook, making a
  // directory below the top is its own existence check: one call where a
  // status and a mkdir would be two.
  const uint32_t* own_added = internal::OwnControlAddedBits(options.PermissionControl);
  if (own_added == nullptr || options.OnDirExists || walk.dest_at.fd == AT_FDCWD) {
    FlagResult exists = onDirExists(src, dest, options, walk);
    if (exists.error) co_return exists.error;
    if (exists.flag) co_return Error();
  }
  PermissionDecision decision;
  bool made = false;
  if (own_added != nullptr) {
    Error error = MakeOwnDestDir(dest, walk.dest_at, &made);
    if (error) co_return error;
    decision.finisher = PermissionFinisher::Chmod(dest, (status.Mode() | *own_added) & 07777);
  } else {
    decision = options.PermissionControl(status, dest);
    if (decision.error) co_return decision.error;
  }

  Error result;
  UniqueFd dest_dir;
  std::vector<FileStatus> entries;
  if (options.FS) {
    result = options.FS->ReadDir(src, &entries);
  } else {
    if (!src_dir.valid()) {
      src_dir = OpenSourceDir(walk.src_at);
      if (!src_dir.valid()) {
        // Gone, or no longer a directory, since it was listed: counts as
        // copied, empty.
        if (errno != ENOENT && errno != ELOOP && errno != ENOTDIR) result = Error::Path("open", src, errno);
        decision.finisher(&result);
        co_return result;
      }
      // Replaced by another directory since it was listed: the same.
      struct stat now;
      if (internal::CheckEntry(src_dir.get(), status, &now) != internal::Identity::kSame) {
        decision.finisher(&result);
        co_return result;
      }
    }
    // Entries are listed by kind alone unless a Skip hook needs their full
    // status before they are opened.
    result = internal::ListDirectory(src_dir.get(), src, !options.Skip, &entries);
  }
  if (result) {
    decision.finisher(&result);
    co_return result;
  }

  // Keep both directories open for the entries while spare descriptors
  // last; otherwise the entries go by path.
  CallState& call = Call(options);
  DirFds fds;
  fds.dest_made = made;
  bool holding = false;
  if (src_dir.valid() && !entries.empty() && TakeDescriptors(call, 2)) {
    holding = true;
    dest_dir = UniqueFd(
        RetryEintr([&] { return ::openat(walk.dest_at.fd, walk.dest_at.name, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (dest_dir.valid()) {
      fds.src = src_dir.get();
      fds.dest = dest_dir.get();
    }
  }
  if (fds.src == AT_FDCWD) src_dir.Close();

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
      walked = co_await dcopyConcurrent(src, dest, entries, options, walk, fds);
    } else {
      walked = co_await dcopySequential(src, dest, entries, options, walk, fds);
    }
    result = std::move(walked);
  }
  // The entry list is done with; free it before the directory's last steps.
  std::vector<FileStatus>().swap(entries);
  src_dir.Close();
  const int dest_fd = dest_dir.valid() ? dest_dir.get() : -1;
  if (!result && options.PreserveTimes) result = internal::preserveTimes(status, dest, dest_fd);
  if (!result && options.PreserveOwner) result = internal::preserveOwner(src, dest, &status, dest_fd);
  if (dest_fd >= 0) {
    decision.finisher.ApplyThrough(dest_fd, &result);
  } else {
    decision.finisher(&result);
  }
  dest_dir.Close();
  if (holding) call.spare_descriptors.fetch_add(2, std::memory_order_relaxed);
  co_return result;
}

// A named pipe: its permission bits come from its status, taken now when
// it was listed by kind alone.
Error CopyNamedPipe(const std::string& src, const std::string& dest, const FileStatus& listed, const Options& options,
                    const Walk& walk) {
  if (options.FS || !internal::ListedByKind(listed)) return internal::pcopy(walk.dest_at, dest, listed);
  struct stat st;
  bool gone = false;
  Error error = StatusByName(src, walk.src_at, &st, &gone);
  if (error || gone || !S_ISFIFO(st.st_mode)) return error;
  return internal::pcopy(walk.dest_at, dest, FileStatus::FromSystem(listed.Name(), st));
}

Task<Error> switchboard(const std::string& src, const std::string& dest, const FileStatus& status,
                        const Options& options, Walk walk) {
  const uint32_t mode = status.Mode();
  if ((S_ISBLK(mode) || S_ISCHR(mode)) && !options.Specials) co_return onError(src, dest, Error(), options);
  Error error;
  if (S_ISLNK(status.Mode())) {
    error = co_await onsymlink(src, dest, status, options, walk);
  } else if (status.IsDir()) {
    error = co_await dcopy(src, dest, status, options, walk);
  } else if (S_ISFIFO(status.Mode())) {
    error = CopyNamedPipe(src, dest, status, options, walk);
  } else {
    error = fcopy(src, dest, status, options, walk);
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
  Walk walk;
  walk.src_at = At{AT_FDCWD, src.c_str()};
  walk.dest_at = At{AT_FDCWD, dest.c_str()};
  try {
    *result = co_await switchboard(src, dest, status, options, walk);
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
    intent.call = std::make_shared<CallState>();
    CallState& call = *intent.call;
    call.euid = ::geteuid();
    call.egid = ::getegid();
    // Descriptors are open only while a thread runs a step (a step never
    // waits with one open), so what the limit in force leaves decides how
    // many threads may run at once; what remains after those, directories
    // may keep open while their entries are copied.
    const int64_t per_thread = resolved.OnDirExists ? kDescriptorsPerRemovingThread : kDescriptorsPerThread;
    const int64_t wanted = resolved.NumOfWorkers > 1 ? std::min(resolved.NumOfWorkers, kMaxThreads) + 2 : 1;
    const int64_t free = FreeDescriptors(wanted * per_thread + kDescriptorsKeptFree + 2 * kMaxDirectoriesHeld);
    const int64_t threads = std::clamp<int64_t>(free / per_thread, 1, wanted);
    call.spare_descriptors = std::max<int64_t>(0, free - threads * per_thread - kDescriptorsKeptFree);
    if (resolved.NumOfWorkers > 1) {
      intent.sem = std::make_shared<Semaphore>(resolved.NumOfWorkers);
      intent.ctx = CancelContext();
      // One thread per slot, plus one so that listing and making
      // directories go on while every slot holder waits on slow I/O; the
      // caller's thread works too.
      intent.pool = std::make_shared<WorkerPool>(static_cast<size_t>(threads - 1));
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
    if (RetryEintr([&] { return ::lstat(src.c_str(), &st); }) != 0) {
      return onError(src, dest, Error::Path("lstat", src, errno), options);
    }
    status = FileStatus::FromSystem(LastElement(src), st);
  }

  Error result;
  // Runs on this thread until the first wait; without concurrency nothing
  // waits and the copy is complete when it returns.
  RunCoroutine(RunTop(src, dest, status, options, &result).handle());
  if (auto& pool = IntentAccess::Get(options).pool) pool->RunUntilFinished();
  // Every task has ended: now the first exception may leave.
  if (std::exception_ptr e = Call(options).Thrown()) std::rethrow_exception(e);
  return result;
}

}  // namespace treecopy
