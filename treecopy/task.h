// Coroutine types for the copier's lightweight tasks.
//
// Task<T> is a lazily started coroutine that hands its value to the one
// coroutine awaiting it, resuming it by symmetric transfer (no stack growth
// when a chain of tasks completes without suspending). An exception that
// leaves a Task's body is rethrown in the coroutine awaiting it. Job is a detached
// coroutine: created suspended, started by resuming its handle (usually on a
// WorkerPool), and freed when it ends.
#pragma once

#include <coroutine>
#include <exception>
#include <utility>

namespace treecopy {

template <class T>
class [[nodiscard]] Task {
 public:
  struct promise_type {
    T value{};
    std::exception_ptr exception;
    std::coroutine_handle<> continuation = std::noop_coroutine();

    Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    struct FinalAwaiter {
      bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
        return h.promise().continuation;
      }
      void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
    void return_value(T v) { value = std::move(v); }
    void unhandled_exception() noexcept { exception = std::current_exception(); }
  };

  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  Task& operator=(Task&&) = delete;
  ~Task() {
    if (handle_) handle_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
    handle_.promise().continuation = awaiting;
    return handle_;
  }
  T await_resume() {
    if (handle_.promise().exception) std::rethrow_exception(handle_.promise().exception);
    return std::move(handle_.promise().value);
  }

 private:
  explicit Task(std::coroutine_handle<promise_type> h) : handle_(h) {}
  std::coroutine_handle<promise_type> handle_;
};

// A Job's body must not let an exception escape: that ends the process.
class Job {
 public:
  struct promise_type {
    Job get_return_object() { return Job(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() noexcept { std::terminate(); }
  };

  // The suspended coroutine; resuming it once runs the job, which then frees
  // itself.
  std::coroutine_handle<> handle() const { return handle_; }

 private:
  explicit Job(std::coroutine_handle<> h) : handle_(h) {}
  std::coroutine_handle<> handle_;
};

}  // namespace treecopy
