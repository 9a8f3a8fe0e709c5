// The entry point and the dispatch by kind; each kind's copy lives in a
// file of its own (file_copy, dir_copy, link_copy, copy_namedpipes).

#include "treecopy/copy.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <thread>

#include "treecopy/base/privileges.h"
#include "treecopy/base/syscall.h"
#include "treecopy/engine/call.h"
#include "treecopy/engine/kinds.h"
#include "treecopy/engine/walk.h"
#include "treecopy/metadata/xattrs.h"
#include "treecopy/path.h"
#include "treecopy/runtime/cancel_context.h"
#include "treecopy/runtime/descriptor_budget.h"
#include "treecopy/runtime/semaphore.h"
#include "treecopy/runtime/task.h"
#include "treecopy/runtime/worker_pool.h"

namespace treecopy {

namespace internal {

namespace {

// Threads a call may use, whatever NumOfWorkers asks for.
constexpr int64_t kMaxThreads = 256;
// Threads per usable core at most: enough reads in flight on a cold cache
// (more measured no faster), each further thread only memory and switches.
constexpr int64_t kThreadsPerCore = 4;
// Descriptors one thread holds at most: a file copy's source and
// destination; with OnDirExists set, a tree removal's three.
constexpr int64_t kDescriptorsPerThread = 2;
constexpr int64_t kDescriptorsPerRemovingThread = 3;
// Left to the caller and its hooks whatever the copy does.
constexpr int64_t kDescriptorsKeptFree = 16;
// Directories that hold their two descriptors at once, at most.
constexpr int64_t kMaxDirectoriesHeld = 4096;

// The cores this process may run on (its affinity mask, so that taskset
// and cpusets count), at least one.
int64_t UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max<int64_t>(1, std::thread::hardware_concurrency());
}

}  // namespace

Task<Error> switchboard(const std::string& src, const std::string& dest, const FileStatus& status,
                        const CallOptions& options, Walk walk) {
  const uint32_t mode = status.Mode();
  // The entry's report, unless a followed link's is being filled in.
  Note own;
  const bool teller = options.OnEntry && walk.note == nullptr;
  if (teller) {
    walk.note = &own;
    own.src = &src;
    own.dest = &dest;
    if (walk.backup != nullptr) own.backup = *walk.backup;
  }
  if (walk.note != nullptr) walk.note->mode = mode;
  Error error;
  const bool device = S_ISBLK(mode) || S_ISCHR(mode);
  const bool made_as_link = options.made != Made::Copies && !S_ISDIR(mode) && !options.DryRun &&
                            !(S_ISLNK(mode) && options.OnSymlink(src) == FollowSymlink);
  if (made_as_link) {
    error = MakeLinkInstead(src, dest, status, options, walk);
  } else if ((S_ISREG(mode) || (mode & S_IFMT) == 0) && LeftAsIs(src, dest, options, walk)) {
    // equal to its source: left as it is
  } else if (S_ISFIFO(mode) || (options.nodes == Nodes::MadeAnew && (device || S_ISSOCK(mode)))) {
    if (options.DryRun) {
      error = planEntry(src, dest, status, options, walk);
    } else if (options.keep.names != HardLinks::Separate) {
      error = co_await pcopyOrLink(src, dest, status, options, walk);
    } else {
      error = pcopy(src, dest, status, options, walk);
    }
  } else if (device && options.nodes == Nodes::LeftOut) {
    Decide(walk.note, Done::LeftOut, Why::Device);
  } else if (S_ISLNK(mode)) {
    error = co_await onsymlink(src, dest, status, options, walk);
  } else if (S_ISDIR(mode)) {
    error = co_await dcopy(src, dest, status, options, walk);
    if (!error) Count(options, &Progress::directories);
  } else if (options.DryRun) {
    error = planEntry(src, dest, status, options, walk);
  } else if (options.keep.names != HardLinks::Separate) {
    error = co_await fcopyOrLink(src, dest, status, options, walk);
  } else {
    error = fcopy(src, dest, status, options, walk);
  }
  Count(options, &Progress::entries_done);
  if (teller) {
    const Error& failure = error ? error : own.failure;
    if (failure || !own.told) Tell(options, own, failure);
  } else if (walk.note != nullptr && error) {
    walk.note->failure = error;
  }
  co_return onError(src, dest, std::move(error), options);
}

Task<Error> copyNextOrSkip(const std::string& src, const std::string& dest, const FileStatus& status,
                           const CallOptions& options, Walk walk) {
  if (options.Stop.stop_requested()) {
    Call(options).stopped.store(true, std::memory_order_relaxed);
    co_return Error();
  }
  std::string backup;
  if (options.Skip) {
    FlagResult skip = options.Skip(status, src, dest);
    if (skip.error || skip.flag) {
      Note note;
      note.src = &src;
      note.dest = &dest;
      note.mode = status.Mode();
      note.backup = std::move(skip.backup);
      Decide(&note, Done::LeftOut, skip.why);
      if (walk.note != nullptr) {
        walk.note->mode = note.mode;
        walk.note->backup = std::move(note.backup);
        Decide(walk.note, Done::LeftOut, skip.why);
      } else {
        Tell(options, note, skip.error);
      }
      if (!skip.error) Count(options, &Progress::entries_done);
      co_return skip.error;
    }
    backup = std::move(skip.backup);
    if (!backup.empty() && walk.note != nullptr) walk.note->backup = backup;
    if (!backup.empty()) walk.backup = &backup;
  }
  Error error = co_await switchboard(src, dest, status, options, walk);
  co_return error;
}

namespace {

Job RunTop(const std::string& src, const std::string& dest, const FileStatus& status, const CallOptions& options,
           Error* result) {
  Walk walk;
  walk.src_at = At{AT_FDCWD, src.c_str()};
  walk.dest_at = At{AT_FDCWD, dest.c_str()};
  // What the top makes in a directory with a default ACL inherits it: kept
  // attributes then drop what the source lacks, as below the top.
  if (options.keep.attributes != ExtendedAttributes::None) {
    const std::string parent = ParentPath(dest);
    walk.dest_inherits_acl = HasDefaultAcl(XattrPlace{-1, &parent, true});
  }
  try {
    *result = co_await switchboard(src, dest, status, options, walk);
  } catch (...) {
    *result = KeepException(options, src);
  }
  if (auto& pool = options.intent.pool) pool->Finish();
}

// The resolved options of one call, with the state its tasks share.
CallOptions PrepareCall(const std::string& src, const std::string& dest, const Options& caller_options,
                        const Tuning& tuning) {
  CallOptions resolved{assureOptions(src, dest, &caller_options), Intent()};
  auto& intent = resolved.intent;
  intent.dest = dest;
  const auto budget =
      std::max<size_t>(tuning.walk_budget_bound, 2 * static_cast<size_t>(std::max<int64_t>(resolved.NumOfWorkers, 0)));
  intent.call = std::make_shared<CallState>(budget);
  CallState& call = *intent.call;
  call.process = LookUpPrivileges();
  if (resolved.keep.names != HardLinks::Separate) call.hard_links = TableOf(resolved.keep.memory);
  call.free_walkers = tuning.extra_walkers;
  // Descriptors are open only while a thread runs a step (a step never
  // waits with one open), so what the limit in force leaves decides how
  // many threads may run at once; what remains after those, directories
  // may keep open while their entries are copied.
  const int64_t per_thread = resolved.OnDirExists ? kDescriptorsPerRemovingThread : kDescriptorsPerThread;
  // Threads follow the cores, slots the options: up to NumOfWorkers entries
  // are in flight however many threads run them.
  const int64_t wanted = resolved.NumOfWorkers > 1 ? std::min(std::min(resolved.NumOfWorkers, kMaxThreads) + 2,
                                                              kThreadsPerCore * UsableCores())
                                                   : 1;
  const int64_t free = FreeDescriptors(wanted * per_thread + kDescriptorsKeptFree + 2 * kMaxDirectoriesHeld);
  const int64_t threads = std::clamp<int64_t>(free / per_thread, 1, wanted);
  call.spare_descriptors = std::max<int64_t>(0, free - threads * per_thread - kDescriptorsKeptFree);
  intent.ctx = CancelContext();
  if (resolved.NumOfWorkers > 1) {
    intent.sem = std::make_shared<Semaphore>(resolved.NumOfWorkers);
    // The caller's thread works too. A waiting entry or directory holds no
    // thread, so fewer threads than slots never stop the walk.
    // One runner a core at first: more only while they wait on reads.
    intent.pool = std::make_shared<WorkerPool>(static_cast<size_t>(threads - 1), static_cast<size_t>(UsableCores()));
  } else {
    intent.sem.reset();
    intent.pool.reset();
  }
  return resolved;
}

// The top source's status, links not followed.
Error StatTop(const std::string& src, const CallOptions& options, FileStatus* status) {
  if (options.FS) return options.FS->Stat(src, status);
  struct stat st;
  if (RetryEintr([&] { return ::lstat(src.c_str(), &st); }) != 0) return Error::Path("lstat", src, errno);
  *status = FileStatus::FromSystem(LastElement(src), st);
  return Error();
}

}  // namespace

}  // namespace internal

Error Copy(const std::string& src, const std::string& dest) { return Copy(src, dest, getDefaultOptions(src, dest)); }

Error Copy(const std::string& src, const std::string& dest, const Options& caller_options) {
  return internal::CopyTuned(src, dest, caller_options, internal::Tuning());
}

Error internal::CopyTuned(const std::string& src, const std::string& dest, const Options& caller_options,
                          const Tuning& tuning) {
  using namespace internal;
  const CallOptions options = PrepareCall(src, dest, caller_options, tuning);
  FileStatus status;
  if (Error error = StatTop(src, options, &status)) return onError(src, dest, std::move(error), options);

  Count(options, &Progress::entries_found);
  if (options.Stop.stop_requested()) return Error::Text("copy stopped", ECANCELED);

  Error result;
  // Runs on this thread until the first wait; without concurrency nothing
  // waits and the copy is complete when it returns.
  RunCoroutine(RunTop(src, dest, status, options, &result).handle());
  if (auto& pool = options.intent.pool) pool->RunUntilFinished();
  // Every task has ended: now the first exception may leave.
  if (std::exception_ptr e = Call(options).Thrown()) std::rethrow_exception(e);
  if (Call(options).stopped.load(std::memory_order_relaxed)) result.Update(Error::Text("copy stopped", ECANCELED));
  return result;
}

}  // namespace treecopy
