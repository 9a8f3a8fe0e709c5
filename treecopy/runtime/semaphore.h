// A counting semaphore with one first-come-first-served queue whose waits
// end early when the waiter's context is cancelled. Waiting never blocks a
// thread: a request that cannot be granted at once is queued as a Waiter,
// and the semaphore later calls exactly one of its Granted or Cancelled.
// Every member may be called from any thread; mu_ guards the counts, the
// queue and the per-context tally.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "treecopy/error.h"
#include "treecopy/runtime/cancel_context.h"

namespace treecopy {

class Semaphore {
 public:
  // A queued request. It must stay alive until Granted or Cancelled has been
  // called; both are called without the semaphore's lock held, on the thread
  // that released slots or cancelled the context.
  class Waiter {
   public:
    virtual void Granted() = 0;
    virtual void Cancelled(Error error) = 0;

   protected:
    ~Waiter() = default;

   private:
    friend class Semaphore;
    Waiter* prev_ = nullptr;
    Waiter* next_ = nullptr;
    int64_t count_ = 0;
    const void* context_ = nullptr;
  };

  enum class Acquired { kNow, kQueued, kCancelled };

  explicit Semaphore(int64_t capacity) : capacity_(capacity) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Asks for count slots. kNow: the free slots covered the request and no
  // request was queued; ctx is not consulted then. kQueued: waiter joined the
  // back of the queue. kCancelled: it would have had to wait but ctx is
  // already cancelled; waiter is not kept. ctx must not be cancelled after
  // the semaphore is destroyed.
  Acquired Acquire(const CancelContext& ctx, int64_t count, Waiter* waiter);

  // Returns count slots, then grants queued requests from the front for as
  // long as the free slots cover the front one.
  void Release(int64_t count);

  int64_t held() const;
  size_t queued() const;

 private:
  // Grants from the front while slots allow; returns the granted waiters
  // linked through next_.
  Waiter* ServeLocked();
  void Unlink(Waiter* w);
  void CancelWaitersOf(const void* context);
  static void Deliver(Waiter* granted, Waiter* cancelled);

  mutable std::mutex mu_;
  const int64_t capacity_;
  int64_t held_ = 0;
  size_t queued_ = 0;
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
  // Queued waiters per context, so that a cancellation scans the queue only
  // when that context has waiters in it.
  std::unordered_map<const void*, size_t> queued_per_context_;
};

}  // namespace treecopy
