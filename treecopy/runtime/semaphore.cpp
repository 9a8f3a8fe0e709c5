#include "treecopy/runtime/semaphore.h"

namespace treecopy {

Semaphore::Acquired Semaphore::Acquire(const CancelContext& ctx, int64_t count, Waiter* waiter) {
  std::lock_guard<std::mutex> lock(mu_);
  if (head_ == nullptr && capacity_ - held_ >= count) {
    held_ += count;
    return Acquired::kNow;
  }
  // Registering under our lock keeps cancellation and queueing atomic: the
  // callback takes our lock, so it cannot run before the waiter is queued.
  if (!ctx.AddCallback(this, [this, id = ctx.id()] { CancelWaitersOf(id); })) {
    return Acquired::kCancelled;
  }
  waiter->count_ = count;
  waiter->context_ = ctx.id();
  waiter->next_ = nullptr;
  waiter->prev_ = tail_;
  if (tail_ != nullptr) {
    tail_->next_ = waiter;
  } else {
    head_ = waiter;
  }
  tail_ = waiter;
  ++queued_;
  if (waiter->context_ != nullptr) ++queued_per_context_[waiter->context_];
  return Acquired::kQueued;
}

void Semaphore::Release(int64_t count) {
  Waiter* granted;
  {
    std::lock_guard<std::mutex> lock(mu_);
    held_ -= count;
    granted = ServeLocked();
  }
  Deliver(granted, nullptr);
}

int64_t Semaphore::held() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_;
}

size_t Semaphore::queued() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queued_;
}

void Semaphore::Unlink(Waiter* w) {
  if (w->prev_ != nullptr) {
    w->prev_->next_ = w->next_;
  } else {
    head_ = w->next_;
  }
  if (w->next_ != nullptr) {
    w->next_->prev_ = w->prev_;
  } else {
    tail_ = w->prev_;
  }
  w->prev_ = w->next_ = nullptr;
  --queued_;
  if (w->context_ != nullptr) {
    auto it = queued_per_context_.find(w->context_);
    if (--it->second == 0) queued_per_context_.erase(it);
  }
}

Semaphore::Waiter* Semaphore::ServeLocked() {
  Waiter* granted = nullptr;
  Waiter** last = &granted;
  while (head_ != nullptr && capacity_ - held_ >= head_->count_) {
    Waiter* w = head_;
    held_ += w->count_;
    Unlink(w);
    *last = w;
    last = &w->next_;
  }
  return granted;
}

void Semaphore::CancelWaitersOf(const void* context) {
  Waiter* cancelled = nullptr;
  Waiter* granted = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (queued_per_context_.count(context) == 0) return;
    Waiter** last = &cancelled;
    for (Waiter* w = head_; w != nullptr;) {
      Waiter* next = w->next_;
      if (w->context_ == context) {
        Unlink(w);
        *last = w;
        last = &w->next_;
      }
      w = next;
    }
    // A request that stood at the front may have kept smaller ones behind
    // it from slots that are free.
    granted = ServeLocked();
  }
  Deliver(granted, cancelled);
}

void Semaphore::Deliver(Waiter* granted, Waiter* cancelled) {
  // Read next_ before the call: the waiter may be gone once told.
  while (cancelled != nullptr) {
    Waiter* next = cancelled->next_;
    cancelled->Cancelled(CanceledError());
    cancelled = next;
  }
  while (granted != nullptr) {
    Waiter* next = granted->next_;
    granted->Granted();
    granted = next;
  }
}

}  // namespace treecopy
