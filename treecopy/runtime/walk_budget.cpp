#include "treecopy/runtime/walk_budget.h"

namespace treecopy {

// Units are taken and returned with one atomic operation while no walk
// waits; the lock is taken only to queue a walk and to wake one.

bool WalkBudget::TakeOrQueue(std::coroutine_handle<> walk) {
  size_t out = out_.load();
  while (out < bound_ && !has_waiting_.load()) {
    if (out_.compare_exchange_weak(out, out + 1)) return true;
  }
  std::lock_guard<std::mutex> lock(mu_);
  waiting_.push_back(walk);
  has_waiting_.store(true);
  // A unit returned meanwhile either saw the flag (and wakes under the lock
  // below or later) or is counted here.
  if (waiting_.size() == 1 && out_.load() < bound_) {
    waiting_.pop_back();
    has_waiting_.store(false);
    out_.fetch_add(1);
    return true;
  }
  return false;
}

std::coroutine_handle<> WalkBudget::Return() {
  out_.fetch_sub(1);
  if (!has_waiting_.load()) return nullptr;
  std::lock_guard<std::mutex> lock(mu_);
  // Wake a walk only at half the bound: it then hands out a whole batch
  // before it waits again, instead of one entry per wake.
  if (waiting_.empty() || out_.load() > bound_ / 2) return nullptr;
  std::coroutine_handle<> walk = waiting_.front();
  waiting_.pop_front();
  if (waiting_.empty()) has_waiting_.store(false);
  out_.fetch_add(1);
  return walk;
}

}  // namespace treecopy
