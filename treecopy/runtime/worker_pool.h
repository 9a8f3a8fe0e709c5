// A small pool of threads that resume coroutines from one FIFO queue.
// Threads start lazily, only while work is queued and no thread is idle, up
// to a fixed maximum (lowered to what it has when the system refuses a
// thread); the thread that calls RunUntilFinished works too, so a pool of 0
// extra threads still makes progress. Every member may be called from any
// thread; mu_ guards the queue, the threads and the counts below it.
#pragma once

#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace treecopy {

class WorkerPool {
 public:
  explicit WorkerPool(size_t max_extra_threads) : max_threads_(max_extra_threads) {}
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Stops and joins every thread; the queue must be empty by then.
  ~WorkerPool();

  // Queues h to be resumed on some thread of the pool.
  void Schedule(std::coroutine_handle<> h);
  // Resumes queued work on the calling thread until Finish is called.
  void RunUntilFinished();
  void Finish();

  size_t threads_started() const;

 private:
  // Resumes queued work on this thread: until Finish (until_finished) or
  // until the pool stops.
  void Loop(bool until_finished);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::coroutine_handle<>> queue_;
  std::vector<std::thread> threads_;
  size_t max_threads_;
  size_t idle_ = 0;
  bool finished_ = false;
  bool stopping_ = false;
};

}  // namespace treecopy
