// What the copy of every kind of entry shares during one Copy call: where an
// entry is, the slot and budget unit its task holds, the directories above
// it, the directory it hands the walk back to, and the dispatch that a
// directory or a followed link calls back into. Each kind's source file
// includes this header; only the dispatch's file includes the kinds. Not
// part of the public interface.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <string>
#include <utility>

#include "treecopy/base/at.h"
#include "treecopy/engine/call.h"
#include "treecopy/engine/report.h"
#include "treecopy/error.h"
#include "treecopy/file_status.h"
#include "treecopy/options.h"
#include "treecopy/runtime/semaphore.h"
#include "treecopy/runtime/task.h"
#include "treecopy/runtime/walk_budget.h"

namespace treecopy::internal {

// A slot of the call's semaphore, and a unit of its walk budget, that an
// entry's task may hold.
struct Slot {
  Semaphore* sem = nullptr;
  bool held = false;
  WalkBudget* budget = nullptr;  // set while the task holds a unit

  void Release() {
    if (held) {
      held = false;
      sem->Release(1);
    }
  }
  // Gives the unit back; returns a waiting walk for the caller to resume.
  [[nodiscard]] std::coroutine_handle<> ReturnUnit() {
    return budget != nullptr ? std::exchange(budget, nullptr)->Return() : nullptr;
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
  bool dest_made = false;  // made by this copy
  // ... and it took its parent's set-group-ID bit: what is made in it gets
  // its group, not the copier's.
  bool dest_setgid = false;
  // Has a default ACL, which what is made in it inherits (known only when
  // attributes are kept).
  bool dest_inherits_acl = false;
  // Lies on a file system whose listing reads are filled (FillsListingReads).
  bool dest_fills_reads = false;
  // With existing.remove_extra: set once an entry's status could not be
  // taken, so that the directory, not seen whole, is not pruned.
  std::atomic<bool>* unseen = nullptr;
};

// A directory's walk, suspended while it walks into one of its
// subdirectories. The subdirectory hands it back once it has handed out
// its own entries (and waits for them), or once it has ended, whichever
// comes first.
// A subdirectory started as a walk of its own holds one of the call's
// walker tokens instead, given back at the same moment.
struct Handoff {
  std::coroutine_handle<> walk;
  std::atomic<int>* walker = nullptr;
  [[nodiscard]] std::coroutine_handle<> Take() {
    if (walker != nullptr) std::exchange(walker, nullptr)->fetch_add(1, std::memory_order_relaxed);
    return std::exchange(walk, nullptr);
  }
};

// What a task carries down its recursion.
struct Walk {
  Slot* slot = nullptr;  // the slot the entry's task holds, if any
  const Lineage* lineage = nullptr;
  int links_followed = 0;
  // The entry itself, for the *at calls.
  At src_at{AT_FDCWD, nullptr};
  At dest_at{AT_FDCWD, nullptr};
  bool dest_dir_made = false;      // the directory holding dest was made by this copy
  bool dest_dir_setgid = false;    // ... with a set-group-ID bit it took
  bool dest_inherits_acl = false;  // ... and gives what is made in it a default ACL
  bool dest_dir_fills_reads = false;  // ... on a file system that fills listing reads
  // Set for a directory entry that its parent's walk is waiting on.
  Handoff* handoff = nullptr;
  // The entry's report, when the caller listens (a followed link's target
  // fills in the link's).
  Note* note = nullptr;
  // The name Skip moved what stood at dest to, if any.
  const std::string* backup = nullptr;
  // The directory holding the entry's flag for an entry not seen (DirFds).
  std::atomic<bool>* unseen = nullptr;
};

// The walk of one entry of the directory fds (names are the entry's own;
// whole paths when the directory works by path).
Walk EntryWalk(const Walk& dir_walk, const DirFds& fds, const FileStatus& entry, const std::string& entry_src,
               const std::string& entry_dest);

inline CallState& Call(const CallOptions& options) { return *options.intent.call; }

// Takes n of the call's spare descriptors, if that many are left.
bool TakeDescriptors(CallState& call, int64_t n);
void ReturnDescriptors(CallState& call, int64_t n);

// Called inside a catch handler at a task's boundary: keeps the exception
// for Copy to rethrow, and returns the failure that ends the entry, so that
// the entry's directory stops as it would on any failure.
Error KeepException(const CallOptions& options, const std::string& src);

// What the OnError hook makes of an entry's outcome.
Error onError(const std::string& src, const std::string& dest, Error error, const CallOptions& options);

// Adds n to one of the caller's progress counters, when there are any.
inline void Count(const CallOptions& options, std::atomic<uint64_t> Progress::*counter, uint64_t n = 1) {
  if (options.Counters != nullptr) Progress::Add(options.Counters->*counter, n);
}

// Whether a link or a pipe made where something stands replaces it: as
// existing.replace says, but with data.attributes_only (which never replaces
// data) only where existing.remove_unwritable asks for it too.
inline bool NewEntryReplaces(const CallOptions& options) {
  return options.existing.replace && (!options.data.attributes_only || options.existing.remove_unwritable);
}

// When replacing (existing.replace): removes what stands at at, unless it is a directory
// or a device (a device node is never removed); OnEntry is told. Returns
// whether the name is free now; *failed, when given, gets the errno of a
// removal that was refused, EISDIR for a directory that stays (0 when
// anything else stays by rule).
bool ClearTheWay(At at, const std::string& path, const CallOptions& options, int* failed = nullptr);

// The error for a name that ClearTheWay could not free: a directory that
// stays ("overwrite"), its removal's, else what making the entry there met
// (EEXIST) under operation.
Error NotCleared(const char* operation, const std::string& text, const std::string& path, int failed);

// With existing.remove_extra (a mirror takes the source's kind): removes the
// directory path that stands where a non-directory goes, telling OnEntry
// (in a dry run, only tells), but for what existing.keep_extra keeps inside
// it. Returns whether it is gone (not when it holds what was kept).
bool RemoveDirectoryInTheWay(const std::string& path, const CallOptions& options);

// Whether a directory (not a link to one) stands at at.
bool DirectoryAt(At at);

// The refusal to put a non-directory where the directory dest stands.
Error DirectoryInTheWay(const char* operation, const std::string& dest);

// Whether the link src leads to the entry at (links there not followed).
bool LeadsTo(const std::string& src, At at);

// The refusal to copy an entry onto itself: dest is src, or leads to it.
Error SameFileError(const std::string& src, const std::string& dest);

// The last element of path, cleaned ("/" for the root).
std::string LastElement(const std::string& path);

// The dispatch: asks Skip, then copies the entry by its kind and passes the
// outcome through OnError. Directories and followed links call back into it.
Task<Error> copyNextOrSkip(const std::string& src, const std::string& dest, const FileStatus& status,
                           const CallOptions& options, Walk walk);

}  // namespace treecopy::internal
