// One Copy call's resolved options with the state its tasks share, and the
// tuning tests inject. Not part of the public interface.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "treecopy/base/privileges.h"
#include "treecopy/error.h"
#include "treecopy/kinds/hard_links.h"
#include "treecopy/kinds/time_precision.h"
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

// The resolved options of one call with the call's own state: what the
// copier's internal functions are given, by this type. Copy makes it, and
// nothing below copies it.
struct CallOptions : Options {
  Intent intent;
};

// Copy with tuning in place of the defaults.
Error CopyTuned(const std::string& src, const std::string& dest, const Options& options, const Tuning& tuning);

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
  // What the copying process may do.
  Privileges process;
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
  // The precision (in nanoseconds) each destination file system keeps times
  // at, once looked for (see TimePrecision); thread-safe.
  TimePrecisions time_precisions;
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

}  // namespace treecopy::internal
