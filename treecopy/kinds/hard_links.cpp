/*
 * Decides for each name of a source inode whether it is copied or linked to an earlier copy.
 * Arrive registers a name, and Finished must follow each kCopyFirst claim, since names arriving in
 * between are parked in the inode's entry until then. Both work on one map under one mutex, and
 * parked coroutines are scheduled after it is released.
 */
#include "treecopy/kinds/hard_links.h"

#include "treecopy/options.h"

namespace treecopy {

struct HardLinkMemory {
  internal::HardLinkTable table;
};

std::shared_ptr<HardLinkMemory> NewHardLinkMemory() { return std::make_shared<HardLinkMemory>(); }

namespace internal {

std::shared_ptr<HardLinkTable> TableOf(const std::shared_ptr<HardLinkMemory>& memory) {
  if (!memory) return std::make_shared<HardLinkTable>();
  // Shares ownership with memory, so the table's pointer keeps the whole HardLinkMemory alive.
  return std::shared_ptr<HardLinkTable>(memory, &memory->table);
}

bool HardLinkTable::Arrive(dev_t dev, ino_t ino, nlink_t names, const std::string& dest, const Arrival& arrival) {
  std::lock_guard<std::mutex> lock(mu_);
  auto [it, first] = inodes_.try_emplace(Key{dev, ino});
  Inode& inode = it->second;
  if (first) {
    inode.first_dest = dest;
    // This name is already met: of 3 names, 2 are left. names must be at least 1, as nlink_t is
    // unsigned.
    inode.names_left = names - 1;
    arrival.claim->what = Claim::kCopyFirst;
    return false;
  }
  if (inode.names_left > 0) --inode.names_left;
  switch (inode.state) {
    case Inode::kCopying:
      if (arrival.before_wait) arrival.before_wait();
      inode.waiting.push_back(arrival);
      return true;
    case Inode::kCopied:
      *arrival.claim = Claim{Claim::kLink, inode.first_dest, inode.made_dev, inode.made_ino};
      break;
    // Returns before the erase below, because Finished still has to find this entry.
    case Inode::kFailed:
      inode.state = Inode::kCopying;
      inode.first_dest = dest;
      arrival.claim->what = Claim::kCopyFirst;
      return false;
  }
  if (inode.names_left == 0) inodes_.erase(it);
  return false;
}

void HardLinkTable::Finished(dev_t dev, ino_t ino, bool ok, WorkerPool* pool, const struct stat* made) {
  std::vector<Arrival> waiting;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = inodes_.find(Key{dev, ino});
    if (it == inodes_.end()) return;
    Inode& inode = it->second;
    // The state stays kCopying, so names arriving during the retry queue up too.
    if (!ok && !inode.waiting.empty()) {
      // The first of those waiting is copied in its place; the rest wait on.
      waiting.push_back(std::move(inode.waiting.front()));
      inode.waiting.erase(inode.waiting.begin());
      inode.first_dest = *waiting.front().dest;
      waiting.front().claim->what = Claim::kCopyFirst;
    } else {
      inode.state = ok ? Inode::kCopied : Inode::kFailed;
      if (ok && made != nullptr) {
        inode.made_dev = made->st_dev;
        inode.made_ino = made->st_ino;
      }
      waiting.swap(inode.waiting);
      // Reached with names waiting only when ok, so no claim links to a failed copy.
      for (const Arrival& a : waiting) *a.claim = Claim{Claim::kLink, inode.first_dest, inode.made_dev, inode.made_ino};
      if (inode.names_left == 0) inodes_.erase(it);
    }
  }
  for (const Arrival& a : waiting) pool->Schedule(a.waiter);
}

}  // namespace internal

}  // namespace treecopy
