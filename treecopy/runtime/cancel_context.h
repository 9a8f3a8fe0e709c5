// A cancellation context: a flag that goes from live to cancelled once, with
// callbacks that run when it does. A default-constructed context is never
// cancelled and costs nothing. Copies share one state; all members are
// thread-safe.
#pragma once

#include <cerrno>
#include <functional>
#include <memory>

#include "treecopy/error.h"

namespace treecopy {

// The error a wait ends with when its context is cancelled.
inline Error CanceledError() { return Error::Text("context canceled", ECANCELED); }

class CancelContext {
 public:
  // The never-cancelled context.
  CancelContext() = default;

  // A context of its own, cancelled by Cancel or when parent is cancelled.
  static CancelContext WithCancel(const CancelContext& parent);

  // Cancels the context (and every context derived from it) with cause;
  // later calls do nothing. Callbacks run on this thread before it returns,
  // outside the context's lock. A never-cancelled context ignores it.
  void Cancel(Error cause) const;

  bool Cancelled() const;
  // "context canceled" once cancelled, none before.
  Error Err() const;
  // What Cancel was given, none before.
  Error Cause() const;

  // Registers fn under key (one callback per key; a second one is ignored)
  // to run once when the context is cancelled. Returns false without
  // registering when the context is already cancelled. A never-cancelled
  // context keeps nothing and returns true.
  bool AddCallback(const void* key, std::function<void()> fn) const;

  // Identity of the shared state (nullptr for the never-cancelled context).
  const void* id() const { return state_.get(); }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace treecopy
