#include "treecopy/walk_budget.h"

namespace treecopy {

bool WalkBudget::TakeOrQueue(std::coroutine_handle<> walk) {
  std::lock_guard<std::mutex> lock(mu_);
  if (out_ < bound_ && waiting_.empty()) {
    ++out_;
    return true;
  }
  waiting_.push_back(walk);
  return false;
}

std::coroutine_handle<> WalkBudget::Return() {
  std::lock_guard<std::mutex> lock(mu_);
  --out_;
  // Wake a walk only at half the bound: it then hands out a whole batch
  // before it waits again, instead of one entry per wake.
  if (waiting_.empty() || out_ > bound_ / 2) return nullptr;
  std::coroutine_handle<> walk = waiting_.front();
  waiting_.pop_front();
  ++out_;
  return walk;
}

size_t WalkBudget::out() const {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

}  // namespace treecopy
