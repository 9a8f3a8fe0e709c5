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

#include "treecopy/engine/dir_walk.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>

#include "treecopy/engine/kinds.h"
#include "treecopy/path.h"
#include "treecopy/runtime/semaphore.h"
#include "treecopy/runtime/task_group.h"
#include "treecopy/runtime/worker_pool.h"

namespace treecopy::internal {

UniqueFd OpenDestDirectory(At at, int flags, bool* same_mount) {
  auto open = [&](int extra) {
    return UniqueFd(
        RetryEintr([&] { return ::openat(at.fd, at.name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags | extra); }));
  };
  if (same_mount != nullptr) {
    *same_mount = false;
    auto open_here = [&](int extra) {
      open_how how{};
      how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | static_cast<uint64_t>(flags | extra);
      how.resolve = RESOLVE_NO_XDEV;
      return UniqueFd(static_cast<int>(
          RetryEintr([&] { return ::syscall(SYS_openat2, at.fd, at.name, &how, sizeof how); })));
    };
    UniqueFd fd = open_here(O_NOATIME);
    if (!fd.valid() && errno == EPERM) fd = open_here(0);
    if (fd.valid()) {
      *same_mount = true;
      return fd;
    }
    // Another mount, or a kernel without openat2: opened as any other.
    if (errno != EXDEV && errno != ENOSYS) return fd;
  }
  UniqueFd fd = open(O_NOATIME);
  if (!fd.valid() && errno == EPERM) fd = open(0);
  return fd;
}

void HeldDirs::Hold(SourceEntry& source, const Walk& walk, CallState& call, UniqueFd found) {
  if (source.fd.valid() && TakeDescriptors(call, 2)) {
    counted = true;
    dest_dir = found.valid() ? std::move(found) : OpenDestDirectory(walk.dest_at, 0);
    if (dest_dir.valid()) {
      fds.src = source.fd.get();
      fds.dest = dest_dir.get();
    }
  }
  if (fds.src == AT_FDCWD) source.fd.Close();
}
void HeldDirs::Release(CallState& call) {
  dest_dir.Close();
  if (counted) ReturnDescriptors(call, 2);
}

namespace {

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
    if (parent) pool.Continue(parent);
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
  WorkerPool* pool;
  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> h) {
    const std::coroutine_handle<> parent = handoff != nullptr ? handoff->Take() : nullptr;
    WorkerPool* const on = pool;
    // Once the wait has suspended, h may already run elsewhere: touch
    // nothing of this awaiter after it.
    if (wait.await_suspend(h)) {
      if (parent) on->Continue(parent);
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
  std::string entry_src = ChildPath(src, entry.Name());
  std::string entry_dest = ChildPath(dest, entry.Name());
  Walk entry_walk = EntryWalk(walk, fds, entry, entry_src, entry_dest);
  Note note;
  if (options.OnEntry) {
    note.src = &entry_src;
    note.dest = &entry_dest;
    note.mode = S_IFREG;
    entry_walk.note = &note;
  }
  if (!LeftAsIs(entry_src, entry_dest, options, entry_walk)) return false;
  Count(options, &Progress::entries_done);
  TellDone(options, note, std::move(entry_src), std::move(entry_dest));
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
  Error error = co_await WaitHandingBack{run.group.Wait(), walk.handoff, run.intent.pool.get()};
  co_return error;
}

}  // namespace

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

}  // namespace treecopy::internal
