/*
 * Links contexts into a tree: a child's state owns its parent's state, while the parent reaches
 * the child only through a callback keyed by the child's address. Cancelling a context runs its
 * callbacks, which pass the cause on to the children.
 */
#include "treecopy/runtime/cancel_context.h"

#include <mutex>
#include <utility>
#include <vector>

namespace treecopy {

struct CancelContext::State {
  std::mutex mu;
  bool cancelled = false;
  Error cause;
  std::vector<std::pair<const void*, std::function<void()>>> callbacks;
  // Kept so that the parent can be told to forget this context.
  std::shared_ptr<State> parent;

  // A callback left behind would make AddCallback treat a later state at the same address as
  // already registered, and that child would miss the cancellation.
  ~State() {
    if (parent) {
      std::lock_guard<std::mutex> lock(parent->mu);
      std::erase_if(parent->callbacks, [this](const auto& cb) { return cb.first == this; });
    }
  }
};

CancelContext CancelContext::WithCancel(const CancelContext& parent) {
  CancelContext child;
  child.state_ = std::make_shared<State>();
  if (parent.state_) {
    // Strong pointers here would form cycles through the parent's callback list and keep both
    // states alive.
    std::weak_ptr<State> weak = child.state_;
    std::weak_ptr<State> weak_parent = parent.state_;
    bool live = parent.AddCallback(child.state_.get(), [weak, weak_parent] {
      CancelContext ctx, from;
      ctx.state_ = weak.lock();
      from.state_ = weak_parent.lock();
      if (ctx.state_) ctx.Cancel(from.Cause());
    });
    child.state_->parent = parent.state_;
    // A parent that was already cancelled registered nothing, so the child is cancelled here.
    if (!live) child.Cancel(parent.Cause());
  }
  return child;
}

void CancelContext::Cancel(Error cause) const {
  if (!state_) return;
  std::vector<std::pair<const void*, std::function<void()>>> callbacks;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->cancelled) return;
    state_->cancelled = true;
    state_->cause = std::move(cause);
    // Swapped out to run unlocked: a child's callback calls Cause on this state, which takes the
    // same non-recursive mutex.
    callbacks.swap(state_->callbacks);
  }
  for (auto& cb : callbacks) cb.second();
}

bool CancelContext::Cancelled() const {
  if (!state_) return false;
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->cancelled;
}

Error CancelContext::Err() const { return Cancelled() ? CanceledError() : Error(); }

Error CancelContext::Cause() const {
  if (!state_) return Error();
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->cause;
}

bool CancelContext::AddCallback(const void* key, std::function<void()> fn) const {
  if (!state_) return true;
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->cancelled) return false;
  for (const auto& cb : state_->callbacks) {
    if (cb.first == key) return true;
  }
  state_->callbacks.emplace_back(key, std::move(fn));
  return true;
}

}  // namespace treecopy
