#include "treecopy/runtime/worker_pool.h"

#include <time.h>

#include <algorithm>
#include <system_error>

#include "treecopy/runtime/task.h"

namespace treecopy {

namespace {

// The pool whose loop this thread is running, if any.
thread_local const WorkerPool* running_here = nullptr;

// How often the runners' allowance is weighed: often enough to follow the
// copy from cached to cold files, seldom enough that the clock costs nothing.
constexpr auto kLookEvery = std::chrono::milliseconds(5);
// A thread held back looks again this long after it last woke: the runners
// may all be waiting inside steps, with none ending to look.
constexpr auto kHeldBackWait = std::chrono::milliseconds(10);
// Cores busy, as a share of the runners that could keep them busy, below
// which another runner is let in; and of all cores, above which one leaves.
constexpr double kWaitingBelow = 0.75;
constexpr double kSaturatedAbove = 0.9;

int64_t ProcessCpuNanoseconds() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

WorkerPool::WorkerPool(size_t max_extra_threads, size_t runners_at_first)
    : max_threads_(max_extra_threads),
      adaptive_(runners_at_first <= max_extra_threads),
      runners_allowed_(adaptive_ ? std::max<size_t>(1, runners_at_first) : std::numeric_limits<size_t>::max()),
      cores_(std::max<size_t>(1, std::min(runners_at_first, max_extra_threads + 1))),
      last_look_(Clock::now()),
      last_cpu_ns_(adaptive_ ? ProcessCpuNanoseconds() : 0),
      next_look_((last_look_ + kLookEvery).time_since_epoch().count()) {}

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
    queued_.store(queue_.size(), std::memory_order_relaxed);
    // A thread of this pool goes back to the queue when its step ends and
    // takes an item itself: only what lies beyond that one needs another
    // thread. (Steps never wait, so it will be back.)
    if (running_here == this && queue_.size() <= 1) return;
    // Held back, a thread still starts when none waits: it watches that
    // the runners do not all stand still.
    if (running_ < runners_allowed_ || idle_ == 0) wake = WakeOrStart();
  }
  if (wake) cv_.notify_one();
}

bool WorkerPool::WakeOrStart() {
  if (idle_ > 0) return true;
  if (threads_.size() < max_threads_) {
    // std::thread reports a refused thread (pids limit) by throwing; the
    // pool then goes on with the threads it has, and asks no more.
    try {
      threads_.emplace_back([this] { Loop(/*until_finished=*/false); });
    } catch (const std::system_error&) {
      max_threads_ = threads_.size();
    }
  }
  return false;
}

void WorkerPool::Continue(std::coroutine_handle<> h) {
  if (queued_.load(std::memory_order_relaxed) == 0) {
    internal::next_on_this_thread = h;
  } else {
    Schedule(h);
  }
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

bool WorkerPool::LookDue(Clock::time_point now) const {
  return adaptive_ && now.time_since_epoch().count() >= next_look_.load(std::memory_order_relaxed);
}

bool WorkerPool::Look(Clock::time_point now) {
  const int64_t cpu = ProcessCpuNanoseconds();
  const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_look_).count();
  if (wall <= 0) return false;
  const double busy = static_cast<double>(cpu - last_cpu_ns_) / static_cast<double>(wall);
  last_look_ = now;
  last_cpu_ns_ = cpu;
  next_look_.store((now + kLookEvery).time_since_epoch().count(), std::memory_order_relaxed);
  const size_t could_be_busy = std::min(runners_allowed_, cores_);
  if (!queue_.empty() && busy < kWaitingBelow * static_cast<double>(could_be_busy) &&
      runners_allowed_ <= max_threads_) {
    ++runners_allowed_;
    return true;
  }
  if (busy > kSaturatedAbove * static_cast<double>(cores_) && runners_allowed_ > cores_) --runners_allowed_;
  return false;
}

void WorkerPool::Loop(bool until_finished) {
  const WorkerPool* outer = std::exchange(running_here, this);
  std::unique_lock<std::mutex> lock(mu_);
  ++running_;
  // The caller's thread leaves once the work is finished, even with items
  // queued (there are none by then); the pool's own leave when it stops.
  auto done = [&] { return until_finished ? finished_ : stopping_ && queue_.empty(); };
  auto may_run = [&] { return done() || (!queue_.empty() && running_ < runners_allowed_); };
  while (!done()) {
    if (queue_.empty() || running_ > runners_allowed_) {
      --running_;
      ++idle_;
      if (!adaptive_) {
        cv_.wait(lock, may_run);
      } else if (!cv_.wait_for(lock, kHeldBackWait, may_run) && !queue_.empty() && LookDue(Clock::now())) {
        Look(Clock::now());
      }
      --idle_;
      ++running_;
      continue;
    }
    auto h = queue_.front();
    queue_.pop_front();
    queued_.store(queue_.size(), std::memory_order_relaxed);
    lock.unlock();
    RunCoroutine(h);
    const Clock::time_point now = adaptive_ ? Clock::now() : Clock::time_point();
    lock.lock();
    if (LookDue(now) && Look(now) && WakeOrStart()) cv_.notify_one();
  }
  --running_;
  lock.unlock();
  running_here = outer;
}

}  // namespace treecopy
