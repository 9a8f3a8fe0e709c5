#include "treecopy/runtime/worker_pool.h"

#include <system_error>

#include "treecopy/runtime/task.h"

namespace treecopy {

namespace {
// The pool whose loop this thread is running, if any.
thread_local const WorkerPool* running_here = nullptr;
}  // namespace

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::Schedule(std::coroutine_handle<> h) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(h);
    // A thread of this pool goes back to the queue when its step ends and
    // takes an item itself: only what lies beyond that one needs another
    // thread. (Steps never wait, so it will be back.)
    if (running_here == this && queue_.size() <= 1) return;
    if (idle_ > 0) {
      wake = true;
    } else if (threads_.size() < max_threads_) {
      // std::thread reports a refused thread (pids limit) by throwing; the
      // pool then goes on with the threads it has, and asks no more.
      try {
        threads_.emplace_back([this] { Loop(/*until_finished=*/false); });
      } catch (const std::system_error&) {
        max_threads_ = threads_.size();
      }
    }
  }
  if (wake) cv_.notify_one();
}

void WorkerPool::RunUntilFinished() { Loop(/*until_finished=*/true); }

void WorkerPool::Finish() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    finished_ = true;
  }
  cv_.notify_all();
}

size_t WorkerPool::threads_started() const {
  std::lock_guard<std::mutex> lock(mu_);
  return threads_.size();
}

void WorkerPool::Loop(bool until_finished) {
  const WorkerPool* outer = std::exchange(running_here, this);
  std::unique_lock<std::mutex> lock(mu_);
  // The caller's thread leaves once the work is finished, even with items
  // queued (there are none by then); the pool's own leave when it stops.
  auto done = [&] { return until_finished ? finished_ : stopping_ && queue_.empty(); };
  while (!done()) {
    if (queue_.empty()) {
      ++idle_;
      cv_.wait(lock, [&] { return done() || !queue_.empty(); });
      --idle_;
      continue;
    }
    auto h = queue_.front();
    queue_.pop_front();
    lock.unlock();
    RunCoroutine(h);
    lock.lock();
  }
  lock.unlock();
  running_here = outer;
}

}  // namespace treecopy
