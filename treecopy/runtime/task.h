// Coroutine types for the copier's lightweight tasks.
//
// Task<T> is a lazily started coroutine that hands its value to the one
// coroutine awaiting it. An exception that leaves a Task's body is rethrown
// in the coroutine awaiting it. Job is a detached coroutine: created
// suspended, started by RunCoroutine on its handle (usually on a
// WorkerPool), and freed when it ends.
//
// Control passes between an awaiting coroutine and the Task it awaits
// through RunCoroutine's loop rather than by symmetric transfer: a compiler
// need not make that transfer a tail call (g++ does not at -O0), and a walk
// down a tree thousands of levels deep would then nest one call per hop on
// the stack. Here the stack stays flat whatever the depth.
#pragma once

#include <coroutine>
#include <exception>
#include <utility>

namespace treecopy {

namespace internal {
// The coroutine that this thread's RunCoroutine resumes next.
inline thread_local std::coroutine_handle<> next_on_this_thread;
}  // namespace internal

// Resumes h, then each coroutine that control is handed on to, one after
// another, until the chain suspends for good (waiting on another thread)
// or ends. Every coroutine of this library is resumed through it.
inline void RunCoroutine(std::coroutine_handle<> h) {
  while (h) {
    h.resume();
    h = std::exchange(internal::next_on_this_thread, nullptr);
  }
}

template <class T>
class [[nodiscard]] Task {
 public:
  struct promise_type {
    T value{};
    std::exception_ptr exception;
    std::coroutine_handle<> continuation;

    Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    struct FinalAwaiter {
      bool await_ready() noexcept { return false; }
      void await_suspend(std::coroutine_handle<promise_type> h) noexcept {
        internal::next_on_this_thread = h.promise().continuation;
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
  void await_suspend(std::coroutine_handle<> awaiting) noexcept {
    handle_.promise().continuation = awaiting;
    internal::next_on_this_thread = handle_;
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
