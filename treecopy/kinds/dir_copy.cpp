// Directories: made or merged into, their entries copied one after another
// or concurrently, then their own times, owner and mode.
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
// The concurrent walk. A walk lists the tree depth first and hands out its
// entries: a non-directory entry joins the semaphore's queue (its task is
// made when its slot is granted); a subdirectory is walked into at once,
// and the walk comes back to its parent when the subdirectory has handed
// out its own entries (or has ended). While one of the call's few walker
// tokens is free, a subdirectory becomes a walk of its own on the pool
// instead, so that one thread's listing does not hold back the copying. The walk hands out entries only while
// the call's WalkBudget has room, so it never runs ahead of the copying by
// more than that bound. What stays in memory is the listings on the walk's
// path, the entries handed out, and the directories still waiting for
// their entries to end, each holding only what its own last steps need.
//
// How tasks run. Every step that may wait for other tasks is a coroutine
// (Task<Error>), so a waiting directory or entry holds no thread: a
// directory that has handed out its entries suspends in TaskGroup::Wait, and
// the entry that ends last schedules it again. The pool has at most
// NumOfWorkers + 1 threads besides the caller's, however large the tree.
// Without concurrency nothing ever suspends and the whole copy runs on the
// caller's thread.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "treecopy/base/dir_io.h"
#include "treecopy/base/listing.h"
#include "treecopy/engine/kinds.h"
#include "treecopy/kinds/source_entry.h"
#include "treecopy/metadata/metadata.h"
#include "treecopy/metadata/preserve.h"
#include "treecopy/metadata/xattrs.h"
#include "treecopy/path.h"
#include "treecopy/runtime/task_group.h"
#include "treecopy/runtime/worker_pool.h"

namespace treecopy::internal {

namespace {

// Settles what to do about an existing destination: {skip, error}.
FlagResult onDirExists(const std::string& src, const std::string& dest, const CallOptions& options, const Walk& walk) {
  struct stat st;
  if (RetryEintr([&] { return ::fstatat(walk.dest_at.fd, walk.dest_at.name, &st, 0); }) == 0) {
    if (options.OnDirExists && dest != options.intent.dest) {
      switch (options.OnDirExists(src, dest)) {
        case ReplaceDir:
          return {false, RemoveAll(dest, Removal{options.OnRemoved, false})};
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
  if (at.fd == AT_FDCWD) {
    struct stat st;
    *made = RetryEintr([&] { return ::stat(dest.c_str(), &st); }) != 0 && errno == ENOENT;
    return MakeDirAll(dest, 0755, kPrivateDirMode);
  }
  if (RetryEintr([&] { return ::mkdirat(at.fd, at.name, kPrivateDirMode); }) == 0) {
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

// The destination directory, once it is there.
struct DestDir {
  PermissionDecision decision;
  Xattrs xattrs;      // the source's, when attributes are kept
  bool made = false;  // made by this copy
  bool skip = false;  // OnDirExists asked to leave it untouched
  // An existing top kept as it is but for its times (existing.keep_top).
  bool keep_owner_and_mode = false;
  // Attributes are kept and its parent has a default ACL: the ACLs it
  // inherited that its source lacks go.
  bool inherited_acl = false;
};

// Whether dest is the call's top and a directory already, to be kept.
bool KeepsTop(const std::string& dest, const CallOptions& options, const Walk& walk) {
  if (!options.existing.keep_top || walk.dest_at.fd != AT_FDCWD) return false;
  struct stat st;
  return RetryEintr([&] { return ::stat(dest.c_str(), &st); }) == 0 && S_ISDIR(st.st_mode);
}

// Below the top, what stands where a directory goes and is none: with
// existing.remove_extra removed (a mirror takes the source's kind; a link
// to a directory too, unless links to directories are copied into; never a
// device node), or, with existing.refuse_dir_links, a link refused.
// *cleared: it was removed (in a dry run, would be).
Error ClearForDirectory(const std::string& src, const std::string& dest, const CallOptions& options, const Walk& walk,
                        bool* cleared = nullptr) {
  struct stat st;
  if ((!options.existing.refuse_dir_links && !options.existing.remove_extra) || walk.dest_at.fd == AT_FDCWD ||
      RetryEintr([&] { return ::fstatat(walk.dest_at.fd, walk.dest_at.name, &st, AT_SYMLINK_NOFOLLOW); }) != 0 ||
      S_ISDIR(st.st_mode)) {
    return Error();
  }
  const bool followed = S_ISLNK(st.st_mode) && !options.existing.refuse_dir_links;
  if (options.existing.remove_extra && !followed && !S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode)) {
    if (!options.DryRun && RetryEintr([&] { return ::unlinkat(walk.dest_at.fd, walk.dest_at.name, 0); }) != 0) {
      return Error::Path("unlinkat", dest, errno);
    }
    if (options.OnRemoved) options.OnRemoved(dest);
    if (cleared != nullptr) *cleared = true;
    return Error();
  }
  if (options.existing.refuse_dir_links && S_ISLNK(st.st_mode)) {
    return Error::Path("mkdir", dest, EEXIST).About("overwrite-nondir", dest, src);
  }
  return Error();
}

// Makes (or finds) the destination directory and settles its final mode.
Error PrepareDestination(const std::string& src, const std::string& dest, const FileStatus& status,
                         const CallOptions& options, const Walk& walk, DestDir* out) {
  if (Error error = ClearForDirectory(src, dest, options, walk)) return error;
  // With the library's own control and no OnDirExists hook, making a
  // directory below the top is its own existence check: one call where a
  // status and a mkdir would be two.
  const uint32_t* own_added = OwnControlAddedBits(options.PermissionControl);
  if (own_added == nullptr || options.OnDirExists || walk.dest_at.fd == AT_FDCWD) {
    FlagResult exists = onDirExists(src, dest, options, walk);
    out->skip = exists.flag;
    if (exists.error || exists.flag) return std::move(exists.error);
  }
  if (own_added == nullptr) {
    out->decision = options.PermissionControl(status, dest);
    return std::move(out->decision.error);
  }
  if (Error error = MakeOwnDestDir(dest, walk.dest_at, &out->made)) return error;
  out->decision.finisher = PermissionFinisher::Chmod(dest, (status.Mode() | *own_added) & 07777);
  return Error();
}

// With DryRun: what the directory's copy would find at dest, told to
// OnPlanned; out->skip when it would be left untouched.
Error PlanDestination(const std::string& src, const std::string& dest, const CallOptions& options, const Walk& walk,
                      DestDir* out) {
  struct stat st;
  bool cleared = false;
  if (Error error = ClearForDirectory(src, dest, options, walk, &cleared)) return error;
  if (cleared || RetryEintr([&] { return ::fstatat(walk.dest_at.fd, walk.dest_at.name, &st, 0); }) != 0) {
    if (!cleared && errno != ENOENT) return Error::Path("stat", dest, errno);
    if (Error error = CheckWritableParent(dest, "mkdir")) return error;
    Plan(options, src, dest, Planned::Create);
    return Error();
  }
  if (!S_ISDIR(st.st_mode)) return Error::Path("mkdir", dest, ENOTDIR);
  const bool asked = options.OnDirExists && dest != options.intent.dest;
  switch (asked ? options.OnDirExists(src, dest) : MergeIntoDir) {
    case ReplaceDir:
      Plan(options, src, dest, Planned::Replace);
      return RemoveAll(dest, Removal{options.OnRemoved, true});
    case LeaveDirUntouched:
      Plan(options, src, dest, Planned::Leave);
      out->skip = true;
      return Error();
    default:
      Plan(options, src, dest, Planned::Merge);
      return Error();
  }
}

// Adds the directory to the lineage of its entries; a directory already in
// it is a loop through followed links.
Error EnterLineage(const std::string& src, const FileStatus& status, Walk* walk, Lineage* self) {
  const struct stat* st = status.Sys();
  if (st == nullptr) return Error();
  for (const Lineage* up = walk->lineage; up != nullptr; up = up->parent) {
    if (up->dev == st->st_dev && up->ino == st->st_ino) return Error::Path("lstat", src, ELOOP);
  }
  *self = Lineage{st->st_dev, st->st_ino, walk->lineage};
  walk->lineage = self;
  return Error();
}

// A followed link's task arrives at a directory holding a slot and a
// budget unit: give both back, or enough such tasks would hold every slot
// while their entries wait.
void LetGoOfSlot(Walk& walk, const CallOptions& options) {
  if (walk.slot == nullptr) return;
  walk.slot->Release();
  if (std::coroutine_handle<> waiting = walk.slot->ReturnUnit()) options.intent.pool->Schedule(waiting);
  walk.slot = nullptr;
}

Error ListSource(const std::string& src, const SourceEntry& source, const CallOptions& options, Listing* entries) {
  if (!options.FS) {
    // Entries are listed by kind alone unless a Skip hook needs their full
    // status before they are opened.
    return ListDirectory(source.fd.get(), src, !options.Skip, entries);
  }
  std::vector<FileStatus> listed;
  Error error = options.FS->ReadDir(src, &listed);
  for (FileStatus& entry : listed) entries->AddStatus(std::move(entry));
  return error;
}

// The directories an entry is found in: both held open while spare
// descriptors last, otherwise by path.
struct HeldDirs {
  DirFds fds;
  UniqueFd dest_dir;
  bool counted = false;  // holds two of the call's spare descriptors

  void Hold(SourceEntry& source, const Walk& walk, CallState& call) {
    if (source.fd.valid() && TakeDescriptors(call, 2)) {
      counted = true;
      dest_dir = UniqueFd(
          RetryEintr([&] { return ::openat(walk.dest_at.fd, walk.dest_at.name, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
      if (dest_dir.valid()) {
        fds.src = source.fd.get();
        fds.dest = dest_dir.get();
      }
    }
    if (fds.src == AT_FDCWD) source.fd.Close();
  }
  void Release(CallState& call) {
    dest_dir.Close();
    if (counted) ReturnDescriptors(call, 2);
  }
};

Task<Error> dcopySequential(const std::string& src, const std::string& dest, const Listing& entries,
                            const CallOptions& options, const Walk& walk, const DirFds& fds) {
  for (size_t i = 0; i < entries.size(); ++i) {
    const FileStatus entry = entries.Status(i);
    const std::string entry_src = JoinPath(src, entry.Name());
    const std::string entry_dest = JoinPath(dest, entry.Name());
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

// One directory's concurrent walk: the state its entries' tasks share.
struct DirectoryRun {
  // An entry handed out: queued for a slot, or a subdirectory walked into.
  struct Entry final : Semaphore::Waiter {
    Entry(DirectoryRun* r, FileStatus s) : run(r), status(std::move(s)) {}
    void Granted() override { run->Start(this); }
    void Cancelled(Error error) override { run->Drop(std::unique_ptr<Entry>(this), std::move(error)); }
    DirectoryRun* run;
    FileStatus status;
    // A subdirectory's: the parent's walk, waiting until this entry hands
    // it back.
    Handoff handoff;
  };

  DirectoryRun(const std::string& src_dir, const std::string& dest_dir, const CallOptions& opts, const Walk& dir_walk,
               const DirFds& dir_fds)
      : src(src_dir),
        dest(dest_dir),
        options(opts),
        intent(opts.intent),
        call(*intent.call),
        walk(dir_walk),
        fds(dir_fds),
        group(intent.ctx, intent.pool.get()) {
    walk.handoff = nullptr;
  }

  // Queues a non-directory entry, which holds a budget unit, for its slot.
  void HandOut(std::unique_ptr<Entry> owned) {
    Entry* entry = owned.release();  // the semaphore may grant it at once
    switch (intent.sem->Acquire(group.context(), 1, entry)) {
      case Semaphore::Acquired::kNow:
        Start(entry);
        break;
      case Semaphore::Acquired::kQueued:
        break;
      case Semaphore::Acquired::kCancelled:
        Drop(std::unique_ptr<Entry>(entry), CanceledError());
        break;
    }
  }

  // A granted entry: copied on the pool.
  void Start(Entry* entry) { intent.pool->Schedule(RunEntry(this, entry, true, nullptr).handle()); }

  // An entry that will not be copied: its unit back, its outcome to the group.
  void Drop(std::unique_ptr<Entry> entry, Error error) {
    WorkerPool* pool = intent.pool.get();
    std::coroutine_handle<> waiting = call.budget.Return();
    entry.reset();
    group.Done(std::move(error));  // the last thing that touches this run
    if (waiting) pool->Schedule(waiting);
  }

  // Awaitable: the walk goes into a subdirectory entry on this thread, and
  // comes back once that has handed out its own entries or has ended.
  struct WalkInto {
    DirectoryRun* run;
    Entry* entry;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> walk) {
      entry->handoff.walk = walk;
      next_on_this_thread = RunEntry(run, entry, false, &entry->handoff).handle();
    }
    void await_resume() const noexcept {}
  };

  // A subdirectory entry as a walk of its own, on the pool, when a walker
  // token is free: listing goes on in more than one place at once.
  bool TrySpawn(Entry* entry) {
    int free = call.free_walkers.load(std::memory_order_relaxed);
    do {
      if (free <= 0) return false;
    } while (!call.free_walkers.compare_exchange_weak(free, free - 1, std::memory_order_relaxed));
    entry->handoff.walker = &call.free_walkers;
    intent.pool->Schedule(RunEntry(this, entry, false, &entry->handoff).handle());
    return true;
  }

  // A subdirectory entry (handoff set) holds neither slot nor unit; any
  // other entry holds both. The task owns entry.
  static Job RunEntry(DirectoryRun* run, Entry* entry, bool holds_slot, Handoff* handoff) {
    const std::unique_ptr<Entry> owned(entry);
    const FileStatus& status = entry->status;
    const std::string entry_src = JoinPath(run->src, status.Name());
    const std::string entry_dest = JoinPath(run->dest, status.Name());
    Slot slot{run->intent.sem.get(), holds_slot, handoff == nullptr ? &run->call.budget : nullptr};
    Walk walk = EntryWalk(run->walk, run->fds, status, entry_src, entry_dest);
    walk.slot = &slot;
    walk.handoff = handoff;
    Error error;
    try {
      error = co_await copyNextOrSkip(entry_src, entry_dest, status, run->options, walk);
    } catch (...) {
      error = KeepException(run->options, entry_src);
    }
    slot.Release();
    // A walk waiting for room goes to the pool: this thread's next item may
    // be the entry its slot was just granted to. A parent walk waiting for
    // this subdirectory goes on here.
    WorkerPool& pool = *run->intent.pool;
    const std::coroutine_handle<> waiting = slot.ReturnUnit();
    const std::coroutine_handle<> parent = handoff != nullptr ? handoff->Take() : nullptr;
    run->group.Done(std::move(error));  // the last thing that touches run: the directory may be gone after it
    if (waiting) pool.Schedule(waiting);
    if (parent) next_on_this_thread = parent;
  }

  const std::string& src;
  const std::string& dest;
  const CallOptions& options;
  const Intent& intent;
  CallState& call;
  Walk walk;  // the directory's own, without its parent's handoff
  DirFds fds;
  TaskGroup group;
};

// Waits for a directory's entries. When that suspends, the walk goes back to
// the parent directory that walked into this one; otherwise the parent gets
// it once this directory's entry has ended.
struct WaitHandingBack {
  TaskGroup::WaitAwaiter wait;
  Handoff* handoff;
  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> h) {
    const std::coroutine_handle<> parent = handoff != nullptr ? handoff->Take() : nullptr;
    // Once the wait has suspended, h may already run elsewhere: touch
    // nothing of this awaiter after it.
    if (wait.await_suspend(h)) {
      next_on_this_thread = parent;
      return true;
    }
    if (handoff != nullptr) handoff->walk = parent;
    return false;
  }
  Error await_resume() { return wait.await_resume(); }
};

// JoinPath for a clean directory path and a listed name, without cleaning
// the result again: the same path, for a fraction of the work.
std::string ChildPath(const std::string& dir, std::string_view name) {
  if (dir == ".") return std::string(name);
  std::string path;
  path.reserve(dir.size() + 1 + name.size());
  path += dir;
  if (dir != "/") path += '/';
  path += name;
  return path;
}

// A file equal to its source is left right here, by two status calls: a
// task of its own would cost more than the look (re-runs over a complete
// copy, where nearly every file is such a file).
bool LeftWhileListed(const std::string& src, const std::string& dest, const Listing& entries, size_t i,
                     const CallOptions& options, const Walk& walk, const DirFds& fds) {
  if (options.data.unchanged != Unchanged::SameSizeAndTime || options.Skip || fds.dest_made ||
      options.made != Made::Copies || options.Stop.stop_requested()) {
    return false;
  }
  const FileStatus entry = entries.Status(i);
  const uint32_t kind = entry.Mode() & S_IFMT;
  if (kind != 0 && kind != S_IFREG) return false;
  const std::string entry_src = ChildPath(src, entry.Name());
  const std::string entry_dest = ChildPath(dest, entry.Name());
  if (!LeftAsIs(entry_src, entry_dest, options, EntryWalk(walk, fds, entry, entry_src, entry_dest))) return false;
  Count(options, &Progress::entries_done);
  return true;
}

Task<Error> dcopyConcurrent(const std::string& src, const std::string& dest, Listing& entries,
                            const CallOptions& options, const Walk& walk, const DirFds& fds) {
  DirectoryRun run(src, dest, options, walk, fds);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!entries.IsDir(i) && LeftWhileListed(src, dest, entries, i, options, walk, fds)) continue;
    run.group.Add();
    if (entries.IsDir(i)) {
      auto* entry = new DirectoryRun::Entry(&run, entries.Status(i));
      if (!run.TrySpawn(entry)) co_await DirectoryRun::WalkInto{&run, entry};
    } else {
      co_await run.call.budget.Take();
      run.HandOut(std::make_unique<DirectoryRun::Entry>(&run, entries.Status(i)));
    }
  }
  // Handed out: the listing is done with before the wait.
  entries.Clear();
  Error error = co_await WaitHandingBack{run.group.Wait(), walk.handoff};
  co_return error;
}

// Copies the listed entries, concurrently where the options say so.
Task<Error> CopyEntries(const std::string& src, const std::string& dest, Listing& entries, const CallOptions& options,
                        const Walk& walk, const DirFds& fds) {
  FlagResult concurrent;
  try {
    concurrent = shouldCopyDirectoryConcurrent(src, dest, options);
  } catch (...) {
    concurrent.error = KeepException(options, src);
  }
  if (concurrent.error) co_return concurrent.error;
  Error error;
  if (concurrent.flag) {
    error = co_await dcopyConcurrent(src, dest, entries, options, walk, fds);
  } else {
    error = co_await dcopySequential(src, dest, entries, options, walk, fds);
  }
  co_return error;
}

Error ChmodDir(const std::string& dest, int dest_fd, mode_t mode) {
  const int rc = RetryEintr([&] { return dest_fd >= 0 ? ::fchmod(dest_fd, mode) : ::chmod(dest.c_str(), mode); });
  return rc == 0 ? Error() : Error::Path("chmod", dest, errno);
}

// With keep.inherited_setgid: the set-group-ID bit that a directory this copy
// made took from its parent, or 0.
mode_t InheritedSetGid(const std::string& dest, int dest_fd, const CallOptions& options, const DestDir& out) {
  if (!options.keep.inherited_setgid || !out.made) return 0;
  struct stat st;
  const int rc = RetryEintr([&] { return dest_fd >= 0 ? ::fstat(dest_fd, &st) : ::stat(dest.c_str(), &st); });
  return rc == 0 ? st.st_mode & S_ISGID : 0;
}

// The directory's own last steps, after its entries: times, owner,
// extended attributes (read when it was opened), mode.
Error FinishDirectory(const std::string& src, const std::string& dest, const FileStatus& status,
                      const CallOptions& options, DestDir& out, int dest_fd, Error result) {
  MadeEntry entry(MetadataKind::Directory, src, dest, status);
  entry.fd = dest_fd;
  entry.times_only = out.keep_owner_and_mode;
  entry.attrs = std::move(out.xattrs);
  entry.inherits_acl = out.made && out.inherited_acl;
  entry.mode = out.decision.finisher.mode();
  if (!entry.times_only) entry.inherited_bits = InheritedSetGid(dest, dest_fd, options, out);
  entry.apply_mode = [&] {
    Error error;
    if (entry.inherited_bits != 0 && entry.mode) {
      error = ChmodDir(dest, dest_fd, *entry.mode | entry.inherited_bits);
    } else if (dest_fd >= 0) {
      out.decision.finisher.ApplyThrough(dest_fd, &error);
    } else {
      out.decision.finisher(&error);
    }
    return error;
  };
  return ApplyMetadata(entry, options, Call(options).process, std::move(result));
}

}  // namespace

Task<Error> dcopy(const std::string& src, const std::string& dest, const FileStatus& listed, const CallOptions& options,
                  Walk walk) {
  LetGoOfSlot(walk, options);
  SourceEntry source = ResolveSource(src, listed, options, walk.src_at);
  if (source.state == Resolution::kFailed) co_return std::move(source.error);
  // Gone or replaced since it was listed: nothing is made for an entry
  // listed by its kind alone; one listed with its status is left empty, as
  // one that vanished right after its destination was made.
  const bool left_out = source.state == Resolution::kLeftOut;
  if (left_out && ListedByKind(listed)) co_return Error();
  const FileStatus& status = left_out ? listed : source.status;

  Lineage self{};
  if (Error error = EnterLineage(src, status, &walk, &self)) co_return error;
  DestDir out;
  out.keep_owner_and_mode = KeepsTop(dest, options, walk);
  out.inherited_acl = walk.dest_inherits_acl;
  if (Error error = options.DryRun ? PlanDestination(src, dest, options, walk, &out)
                                   : PrepareDestination(src, dest, status, options, walk, &out);
      error || out.skip) {
    co_return error;
  }

  Error result;
  if (source.unreadable != 0) result = Error::Path("open", src, source.unreadable).About("opendir", src);
  if (!result && (options.keep.attributes != ExtendedAttributes::None) && source.fd.valid() &&
      !out.keep_owner_and_mode) {
    Error error =
        ReadXattrs(XattrPlace{source.fd.get()}, src, &out.xattrs, options.keep.attributes == ExtendedAttributes::Acls);
    result = onAttributeError(src, dest, Attribute::Xattrs, std::move(error), options);
  }
  Listing entries;
  if (!left_out && !result) result = ListSource(src, source, options, &entries);
  Count(options, &Progress::entries_found, entries.size());
  if (left_out || result) {
    if (!out.keep_owner_and_mode && !options.DryRun) out.decision.finisher(&result);
    co_return result;
  }
  CallState& call = Call(options);
  HeldDirs held;
  held.fds.dest_made = out.made;
  if (!entries.empty()) held.Hold(source, walk, call);
  if (options.keep.attributes != ExtendedAttributes::None && !entries.empty()) {
    held.fds.dest_inherits_acl =
        HasDefaultAcl(held.dest_dir.valid() ? XattrPlace{held.dest_dir.get()} : XattrPlace{-1, &dest, true});
  }
  std::vector<std::string> source_names;
  if (options.existing.remove_extra) source_names = SortedNames(entries);
  result = co_await CopyEntries(src, dest, entries, options, walk, held.fds);
  entries.Clear();
  source.fd.Close();
  if (options.existing.remove_extra) result.Update(RemoveExtraEntries(dest, source_names, options));
  if (options.DryRun) {
    held.Release(call);
    co_return result;
  }
  result = FinishDirectory(src, dest, status, options, out, held.dest_dir.valid() ? held.dest_dir.get() : -1,
                           std::move(result));
  held.Release(call);
  co_return result;
}

}  // namespace treecopy::internal
