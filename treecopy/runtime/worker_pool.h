// A small pool of threads that resume coroutines from one FIFO queue.
// Threads start lazily, only while work is queued and no thread is idle, up
// to a fixed maximum (lowered to what it has when the system refuses a
// thread); the thread that calls RunUntilFinished works too, so a pool of 0
// extra threads still makes progress.
//
// Of those threads only so many run steps at once: at first one per core,
// more while the process's CPU time shows the runners waiting (on disk
// reads, or in a caller's hook) with work queued, fewer again once the cores
// are busy. Extra runners on busy cores only add switches; on a cold cache
// they are the reads in flight.
//
// Every member may be called from any thread; mu_ guards the queue, the
// threads and the counts below it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace treecopy {

class WorkerPool {
 public:
  // Runners start at runners_at_first (the usable cores; unbounded by
  // default: every thread runs).
  explicit WorkerPool(size_t max_extra_threads, size_t runners_at_first = std::numeric_limits<size_t>::max());
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Stops and joins every thread; the queue must be empty by then.
  ~WorkerPool();

  // Queues h to be resumed on some thread of the pool.
  void Schedule(std::coroutine_handle<> h);
  // Hands h on to this thread next (as a step's end does) when no work is
  // queued; otherwise queues h behind that work, so that a walk which could
  // go on for long lets what it handed out run first.
  void Continue(std::coroutine_handle<> h);
  // Resumes queued work on the calling thread until Finish is called.
  void RunUntilFinished();
  void Finish();

  size_t threads_started() const;

 private:
  using Clock = std::chrono::steady_clock;

  // Resumes queued work on this thread: until Finish (until_finished) or
  // until the pool stops.
  void Loop(bool until_finished);
  // Starts one more thread, or says to wake an idle one; mu_ held.
  bool WakeOrStart();
  // Weighs the CPU time used since the last look against the runners
  // allowed, and moves the allowance: whether it grew; mu_ held.
  bool Look(Clock::time_point now);
  bool LookDue(Clock::time_point now) const;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::coroutine_handle<>> queue_;
  // queue_'s size, read without mu_.
  std::atomic<size_t> queued_{0};
  std::vector<std::thread> threads_;
  size_t max_threads_;
  size_t idle_ = 0;
  bool finished_ = false;
  bool stopping_ = false;
  // Whether fewer threads than the pool has may run steps at once.
  const bool adaptive_;
  // Threads taking steps, and how many may.
  size_t running_ = 0;
  size_t runners_allowed_;
  const size_t cores_;
  Clock::time_point last_look_;
  int64_t last_cpu_ns_ = 0;
  // When the next look is due, read without mu_ after every step.
  std::atomic<Clock::rep> next_look_;
};

}  // namespace treecopy
