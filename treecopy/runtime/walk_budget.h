// A bound on the entries a concurrent walk has handed out and that have not
// ended yet (queued for a slot or being copied). The walk lists and hands out
// entries only while there is room, so it never races ahead of the copying
// and memory stays in proportion to the bound, not to the tree.
//
// Walks that find no room suspend (without holding a thread) and are handed
// back, first come first served, once the entries out have dropped to half
// the bound. Only entries that end by themselves may hold a unit, so a
// waiting walk is always resumed. Every member may be called from any
// thread; mu_ guards the count and the queue.
#pragma once

#include <atomic>
#include <coroutine>
#include <cstddef>
#include <deque>
#include <mutex>

namespace treecopy {

class WalkBudget {
 public:
  explicit WalkBudget(size_t bound) : bound_(bound < 2 ? 2 : bound) {}
  WalkBudget(const WalkBudget&) = delete;
  WalkBudget& operator=(const WalkBudget&) = delete;

  // Awaitable: takes one unit, first suspending the walk while there is no
  // room. A walk that was suspended resumes holding its unit.
  struct TakeAwaiter {
    WalkBudget* budget;
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> walk) { return !budget->TakeOrQueue(walk); }
    void await_resume() const noexcept {}
  };
  TakeAwaiter Take() { return TakeAwaiter{this}; }

  // Gives one unit back. Returns the walk to resume now (it holds a unit
  // of its own already), or a null handle; the caller resumes it.
  [[nodiscard]] std::coroutine_handle<> Return();

 private:
  // Takes a unit when there is room and no walk waits (true); otherwise
  // queues walk (false).
  bool TakeOrQueue(std::coroutine_handle<> walk);

  const size_t bound_;
  std::atomic<size_t> out_{0};
  std::atomic<bool> has_waiting_{false};
  std::mutex mu_;
  std::deque<std::coroutine_handle<>> waiting_;
};

}  // namespace treecopy
