// A group of tasks that records the first error among them and waits for
// all of them without holding a thread: the coroutine that awaits Wait() is
// suspended, and the task that ends last schedules it on the pool.
//
// Use: Add() before starting each task, Done(error) when a task ends, then
// co_await Wait() exactly once, after the last Add(). Add, Done and context
// may be called from any thread; mu_ guards the first error.
#pragma once

#include <atomic>
#include <coroutine>
#include <cstddef>
#include <mutex>

#include "treecopy/error.h"
#include "treecopy/runtime/cancel_context.h"
#include "treecopy/runtime/task.h"
#include "treecopy/runtime/worker_pool.h"

namespace treecopy {

class TaskGroup {
 public:
  // The group's context is derived from parent.
  TaskGroup(const CancelContext& parent, WorkerPool* pool) : context_(CancelContext::WithCancel(parent)), pool_(pool) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  const CancelContext& context() const { return context_; }

  void Add() { pending_.fetch_add(1, std::memory_order_relaxed); }

  // Ends one task. The first error is stored and the group's context
  // cancelled with it before the task counts as ended; later errors are
  // dropped.
  void Done(Error error) {
    if (error) {
      bool first = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (!first_error_) {
          first_error_ = std::move(error);
          first = true;
        }
      }
      if (first) context_.Cancel(first_error_);
    }
    if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) pool_->Schedule(waiter_);
  }

  // Awaitable: resumes once every task has ended, cancels the context and
  // yields the first error or none.
  struct WaitAwaiter {
    TaskGroup* group;
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> h) noexcept {
      group->waiter_ = h;
      // The group's own count: whoever brings it to zero resumes the waiter.
      return group->pending_.fetch_sub(1, std::memory_order_acq_rel) != 1;
    }
    Error await_resume() {
      Error first;
      {
        std::lock_guard<std::mutex> lock(group->mu_);
        first = group->first_error_;
      }
      group->context_.Cancel(first);
      return first;
    }
  };
  WaitAwaiter Wait() { return WaitAwaiter{this}; }

 private:
  CancelContext context_;
  WorkerPool* pool_;
  std::mutex mu_;
  Error first_error_;
  // Starts at 1 for the waiter itself.
  std::atomic<size_t> pending_{1};
  std::coroutine_handle<> waiter_;
};

}  // namespace treecopy
