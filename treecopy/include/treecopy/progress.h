// Counters a running copy adds to, for a caller that shows progress or a
// summary. Any thread may read them while the copy runs.
#pragma once

#include <atomic>
#include <cstdint>

namespace treecopy {

struct Progress {
  // Entries listed so far (the top source counts as one): grows while the
  // walk lists, never shrinks.
  std::atomic<uint64_t> entries_found{0};
  // Entries that have ended, copied or failed (a directory once its own
  // entries have).
  std::atomic<uint64_t> entries_done{0};
  // Sizes of the regular files opened so far, and the bytes of those that
  // have been copied (a file's bytes count once the file is written).
  std::atomic<uint64_t> bytes_found{0};
  std::atomic<uint64_t> bytes_done{0};
  // Bytes of sources' holes left as holes instead of written.
  std::atomic<uint64_t> holes_skipped{0};

  // Entries copied, by what they became.
  std::atomic<uint64_t> files{0};
  std::atomic<uint64_t> directories{0};
  std::atomic<uint64_t> symlinks{0};
  std::atomic<uint64_t> pipes{0};
  std::atomic<uint64_t> hard_links{0};  // names linked to a file copied before
  std::atomic<uint64_t> devices{0};     // with Nodes::MadeAnew
  std::atomic<uint64_t> sockets{0};     // with Nodes::MadeAnew
  // Files found equal to their sources and left (Unchanged).
  std::atomic<uint64_t> unchanged{0};

  static void Add(std::atomic<uint64_t>& counter, uint64_t n) { counter.fetch_add(n, std::memory_order_relaxed); }
};

}  // namespace treecopy
