// The hard links of one Copy call: which source inodes with more than one
// name have been met, and where their first name was copied. Not part of
// the public interface.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <coroutine>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "treecopy/runtime/worker_pool.h"

namespace treecopy {
struct HardLinkMemory;
}  // namespace treecopy

namespace treecopy::internal {

class HardLinkTable {
 public:
  // What a name of an inode does.
  struct Claim {
    enum What { kCopy, kLink, kCopyFirst } what = kCopy;
    std::string first_dest;  // kLink: the copy to link to
    // kLink: what the copy was when it was made (0: not known); a later
    // source may have put another entry at its name since.
    dev_t first_dev = 0;
    ino_t first_ino = 0;
  };

  // A name met while its inode's first name is still being copied: it waits
  // (without a thread) for that copy to end. Arrive fills its claim and
  // returns true; Finished later fills it again and schedules it.
  struct Arrival {
    std::coroutine_handle<> waiter;
    Claim* claim;
    // Called under the table's lock once the name is to wait, before any
    // thread can resume it (to give back its slot).
    std::function<void()> before_wait;
    // The name's destination, which it keeps while it waits.
    const std::string* dest = nullptr;
  };

  // A name of inode (dev, ino), which has names names, arriving with its
  // destination dest. Returns true when it must wait (arrival.waiter will
  // be scheduled on pool); *arrival.claim says what to do otherwise:
  // kCopyFirst (copy it, then call Finished), kLink or kCopy.
  bool Arrive(dev_t dev, ino_t ino, nlink_t names, const std::string& dest, const Arrival& arrival);

  // The first name's copy ended (ok: it succeeded; made: what it made, when
  // known): the names waiting go on. After a failure the next name, waiting
  // or still to come, is copied as the first in its place, so that the
  // names after it are still linked.
  void Finished(dev_t dev, ino_t ino, bool ok, WorkerPool* pool, const struct stat* made = nullptr);

 private:
  struct Key {
    dev_t dev;
    ino_t ino;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const { return std::hash<ino_t>()(k.ino) * 31 + std::hash<dev_t>()(k.dev); }
  };
  struct Inode {
    enum State { kCopying, kCopied, kFailed } state = kCopying;
    std::string first_dest;
    dev_t made_dev = 0;
    ino_t made_ino = 0;
    nlink_t names_left = 0;  // names not met yet; the entry goes once all are
    std::vector<Arrival> waiting;
  };

  std::mutex mu_;  // guards inodes_
  std::unordered_map<Key, Inode, KeyHash> inodes_;
};

// The table kept in memory, or a new one of a call's own when it is null.
std::shared_ptr<HardLinkTable> TableOf(const std::shared_ptr<HardLinkMemory>& memory);

}  // namespace treecopy::internal
