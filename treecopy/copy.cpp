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
#include <memory>
#include <vector>

#include "treecopy/cancel_context.h"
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
    ssize_t n = ::getdents64(fd, buffer, kListingBufferSize);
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
    src_fd = UniqueFd(RetryEintr([&] { return ::open(src.c_str(), O_RDONLY | O_CLOEXEC); }));
    // A file that vanished since its listing counts as copied.
    if (!src_fd.valid()) return errno == ENOENT ? Error() : Error::Path("open", src, errno);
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

  // The parent usually exists: try the destination first and make parents
  // only when the open says they are missing.
  auto open_dest = [&] {
    return UniqueFd(RetryEintr([&] { return ::open(dest.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); }));
  };
  UniqueFd dest_fd = open_dest();
  if (!dest_fd.valid() && (errno == ENOENT || errno == ENOTDIR)) {
    Error error = internal::mkdirAll(ParentPath(dest), 0777);
    if (error) return fail(std::move(error));
    dest_fd = open_dest();
  }
  if (!dest_fd.valid()) return fail(Error::Path("open", dest, errno));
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
    ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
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
  if (::symlink(text.c_str(), dest.c_str()) != 0) return {false, Error::Paths("symlink", text, dest, errno)};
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
    if (options.PreserveTimes && ::fstatat(AT_FDCWD, src.c_str(), &link_status, AT_SYMLINK_NOFOLLOW) != 0) {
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
  if (::lstat(target.c_str(), &st) != 0) co_return Error::Path("lstat", target, errno);
  FileStatus target_status = FileStatus::FromSystem(LastElement(target), st);
  ++walk.links_followed;
  Error error = co_await copyNextOrSkip(target, dest, target_status, options, walk);
  co_return error;
}

// Removes path and everything below it without following links; a path
// that does not exist counts as removed.
Error RemoveAllAt(int parent_fd, const std::string& name, const std::string& path) {
  if (::unlinkat(parent_fd, name.c_str(), 0) == 0 || errno == ENOENT) return Error();
  int unlink_errno = errno;
  if (unlink_errno != EISDIR && unlink_errno != EPERM && unlink_errno != EACCES) {
    return Error::Path("unlinkat", path, unlink_errno);
  }
  struct stat st;
  if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Error() : Error::Path("fstatat", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) return Error::Path("unlinkat", path, unlink_errno);
  UniqueFd dir(RetryEintr(
      [&] { return ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!dir.valid()) return errno == ENOENT ? Error() : Error::Path("openfdat", path, errno);
  std::vector<std::string> names;
  if (int err = ForEachName(dir.get(), [&](const char* name) {
        names.emplace_back(name);
        return 0;
      })) {
    return Error::Path("readdirnames", path, err);
  }
  Error first;
  for (const auto& entry : names) first.Update(RemoveAllAt(dir.get(), entry, path + "/" + entry));
  if (first) return first;
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return Error::Path("unlinkat", path, errno);
  }
  return Error();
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

// Lists a directory of the real file system, sorted by name.
Error ListDirectory(const std::string& path, std::vector<FileStatus>* entries) {
  UniqueFd dir(RetryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!dir.valid()) return Error::Path("open", path, errno);
  std::string failed_name;
  int read_errno = ForEachName(dir.get(), [&](const char* name) {
    struct stat st;
    if (::fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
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
    Error error = co_await copyNextOrSkip(entry_src, entry_dest, entry, options, walk);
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
    Error error = co_await copyNextOrSkip(entry_src, entry_dest, entry, run->options, walk);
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
  Error listing = options.FS ? options.FS->ReadDir(src, &entries) : ListDirectory(src, &entries);
  if (listing) {
    // A directory that vanished since its status was taken counts as
    // copied, empty.
    if (options.FS || !listing.NotFound()) result = std::move(listing);
    decision.finisher(&result);
    co_return result;
  }

  FlagResult concurrent = shouldCopyDirectoryConcurrent(src, dest, options);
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
  *result = co_await switchboard(src, dest, status, options, Walk{});
  if (auto& pool = IntentAccess::Get(options).pool) pool->Finish();
}

}  // namespace

Error Copy(const std::string& src, const std::string& dest) { return Copy(src, dest, getDefaultOptions(src, dest)); }

Error Copy(const std::string& src, const std::string& dest, const Options& caller_options) {
  const Options options = [&] {
    Options resolved = assureOptions(src, dest, &caller_options);
    auto& intent = IntentAccess::Get(resolved);
    if (resolved.NumOfWorkers > 1) {
      intent.sem = std::make_shared<Semaphore>(resolved.NumOfWorkers);
      intent.ctx = CancelContext();
      // One thread per slot, plus one so that listing and making
      // directories go on while every slot holder waits on slow I/O; the
      // caller's thread works too.
      const int64_t extra = std::min(resolved.NumOfWorkers, kMaxThreads) + 1;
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
    if (::lstat(src.c_str(), &st) != 0) return onError(src, dest, Error::Path("lstat", src, errno), options);
    status = FileStatus::FromSystem(LastElement(src), st);
  }

  Error result;
  // Runs on this thread until the first wait; without concurrency nothing
  // waits and the copy is complete when resume returns.
  RunTop(src, dest, status, options, &result).handle().resume();
  if (auto& pool = IntentAccess::Get(options).pool) pool->RunUntilFinished();
  return result;
}

}  // namespace treecopy
