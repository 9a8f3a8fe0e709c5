/*
 * Resumes queued coroutine handles in FIFO order, on lazily started threads and on the thread that
 * calls RunUntilFinished. Schedule appends a handle, then wakes an idle thread or starts one if
 * the limit allows. Both loops pop from the front and resume with mu_ released. Finish ends only
 * the caller's loop; the destructor ends the pool's own threads.
 */
#include "treecopy/worker_pool.h"

#include <system_error>

#include "treecopy/task.h"

namespace treecopy {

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
    if (idle_ > 0) {
      wake = true;
    } else if (threads_.size() < max_threads_) {
      // std::thread reports a refused thread (pids limit) by throwing; the
      // pool then goes on with the threads it has, and asks no more.
      try {
        threads_.emplace_back([this] { WorkerLoop(); });
      } catch (const std::system_error&) {
        max_threads_ = threads_.size();
      }
    }
  }
  if (wake) cv_.notify_one();
}

void WorkerPool::RunUntilFinished() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // Tested before the queue, so handles still queued after Finish are not run here.
    if (finished_) return;
    if (queue_.empty()) {
      // Counted as idle, the caller is woken by Schedule in place of a new thread being started.
      ++idle_;
      cv_.wait(lock, [this] { return finished_ || !queue_.empty(); });
      --idle_;
      continue;
    }
    auto h = queue_.front();
    queue_.pop_front();
    // The resumed coroutine may call Schedule or Finish, which lock mu_ themselves and would
    // deadlock if it were still held.
    lock.unlock();
    RunCoroutine(h);
    lock.lock();
  }
}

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

void WorkerPool::WorkerLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      // Tested only once the queue is empty, so the destructor's join waits while remaining
      // handles are run.
      if (stopping_) return;
      ++idle_;
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      continue;
    }
    auto h = queue_.front();
    queue_.pop_front();
    lock.unlock();
    RunCoroutine(h);
    lock.lock();
  }
}

}  // namespace treecopy
