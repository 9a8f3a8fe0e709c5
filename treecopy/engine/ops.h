// Operations shared by the copier's source files; not part of the public
// interface.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "treecopy/base/syscall.h"
#include "treecopy/error.h"
#include "treecopy/file_status.h"
#include "treecopy/kinds/hard_links.h"
#include "treecopy/options.h"
#include "treecopy/runtime/cancel_context.h"
#include "treecopy/runtime/semaphore.h"
#include "treecopy/runtime/walk_budget.h"
#include "treecopy/runtime/worker_pool.h"

namespace treecopy::internal {

struct CallState;

// Per-call state, set by Copy only.
struct Intent {
  std::string dest;  // the call's top destination path
  // Set together when NumOfWorkers is 2 or more: the call's slots, its
  // never-cancelled context and the threads that run its tasks.
  std::shared_ptr<Semaphore> sem;
  CancelContext ctx;
  std::shared_ptr<WorkerPool> pool;
  // What every task of the call shares besides: the first exception, the
  // descriptors directories may keep open, the file-creation mask.
  std::shared_ptr<CallState> call;
};

// Settings tests turn to reach corners of the walk; the defaults are what
// every call uses.
struct Tuning {
  // Entries a concurrent walk may have handed out and not yet ended, at
  // least (twice NumOfWorkers when that is more).
  size_t walk_budget_bound = 1024;
  // Walks of their own a concurrent copy may run besides its first: a
  // subdirectory is walked into in place unless one of these is free.
  int extra_walkers = 3;
};

// The resolved options of one call with the call's own state. Every Options
// record the copier's internal functions are given is one of these: Copy
// makes it, and nothing below copies it.
struct CallOptions : Options {
  Intent intent;
};

struct IntentAccess {
  static Intent& Get(Options& options) { return static_cast<CallOptions&>(options).intent; }
  static const Intent& Get(const Options& options) { return static_cast<const CallOptions&>(options).intent; }
};

// Copy with tuning in place of the defaults.
Error CopyTuned(const std::string& src, const std::string& dest, const Options& options, const Tuning& tuning);

// Creation modes of what will later receive a source's mode from one of the
// library's own controls: nobody but the copying user can open it meanwhile.
constexpr mode_t kPrivateFileMode = 0600;
constexpr mode_t kPrivateDirMode = 0700;
// Creation mode of new regular files under any other control.
constexpr mode_t kOpenFileMode = 0666;
// What an entry whose owner could not be kept loses: its set-user-ID and
// set-group-ID bits.
constexpr mode_t kSetIdBits = S_ISUID | S_ISGID;

// The bits that control adds when it is one of the library's own
// (PreservePermission or WithAddedPermission), which always apply the
// source's mode; nullptr for a caller's control.
const uint32_t* OwnControlAddedBits(const PermissionControlFunc& control);

// Where an entry is for the *at calls: a directory held open and the
// entry's name in it, or AT_FDCWD and the entry's whole path.
struct At {
  int fd;
  const char* name;
};

// What every task of one Copy call shares besides the options.
struct CallState {
  explicit CallState(size_t budget_bound) : budget(budget_bound) {}
  // The first exception that left a hook; thread-safe.
  void Keep(std::exception_ptr e) {
    std::lock_guard<std::mutex> lock(mu);
    if (!thrown) thrown = std::move(e);
  }
  std::exception_ptr Thrown() {
    std::lock_guard<std::mutex> lock(mu);
    return thrown;
  }
  // Descriptors that directories may still keep open while their entries
  // are copied (two each); one that finds too few works by path instead.
  // Any thread.
  std::atomic<int64_t> spare_descriptors{0};
  // The copying process's user and group.
  uid_t euid = 0;
  gid_t egid = 0;
  // An entry's owner is set after its times, mode and attributes (set-id
  // bits and a file's capability again after it): the process may give
  // entries away but not change what others own (OwnerGoesLast).
  bool owner_last = false;
  // Whether sources are still opened with O_NOATIME: cleared the first time
  // the kernel refuses it (a source the caller neither owns nor may treat
  // as its own), so that a refusal costs one extra open per call, not one
  // per file.
  std::atomic<bool> noatime{true};
  // With Clone::Auto: set the first time the destination's file system
  // refuses a clone as such (not for one file alone), so that a tree on a
  // file system that cannot clone pays one failed request, not one per
  // file. A tree spread over several file systems may then copy some files
  // it could have cloned; nothing else changes.
  std::atomic<bool> clone_refused{false};
  // The walk's bound on entries handed out at once.
  WalkBudget budget;
  // Tokens for walks of their own (see extra_walkers).
  std::atomic<int> free_walkers{0};
  // Set once an entry was left out because the caller asked to stop.
  std::atomic<bool> stopped{false};
  // With hard links kept: the inodes with more than one name met so far.
  std::shared_ptr<HardLinkTable> hard_links;

 private:
  std::mutex mu;  // guards thrown
  std::exception_ptr thrown;
};

// Makes path as a directory together with every missing parent: parents
// with mode, path itself with last_mode (both less the file-creation mask).
// An existing directory, or a link to one, counts as made; so does a mkdir
// that loses a race to another maker. Iterative: any depth.
Error MakeDirAll(const std::string& path, mode_t mode, mode_t last_mode);
inline Error MakeDirAll(const std::string& path, mode_t mode) { return MakeDirAll(path, mode, mode); }

// Sets dest's owner and group to the source's. With no status, the source
// is looked up with stat; a status without a raw record changes nothing.
// With dest_fd >= 0 the change goes through that open descriptor of dest
// (the same file the path leads to), saving a path lookup.
Error preserveOwner(const std::string& src, const std::string& dest, const FileStatus* info, int dest_fd = -1);

// Sets dest's access and modification times to the source's, to the
// nanosecond, following a link at dest (or through dest_fd, as above).
Error preserveTimes(const FileStatus& status, const std::string& dest, int dest_fd = -1);

// Makes a named pipe at dest with the source's bits 0777 (with Nodes::MadeAnew,
// a device or socket node of the source's kind and number the same way);
// at an AT_FDCWD place, missing parents are made first.
Error MakeNamedPipe(At dest_at, const std::string& dest, const FileStatus& status);

// Sets the link dest's own times from the link status link_status, rounded
// up to the microsecond.
Error preserveLtimes(const struct stat& link_status, At dest_at);

// Sets the times of the entry at dest_at itself (a link is not followed) to
// those of st, to the nanosecond. Failures read "chtimes <dest>: ...".
Error SetOwnTimes(const struct stat& st, At dest_at, const std::string& dest);

}  // namespace treecopy::internal
