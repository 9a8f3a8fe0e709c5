// System-call helpers shared by the copier's source files: the EINTR retry
// and the owner of one file descriptor. Not part of the public interface.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace treecopy::internal {

// Calls f until it stops failing with EINTR. Every call of the copier goes
// through it, except close (see UniqueFd::Close).
template <class F>
auto RetryEintr(F f) {
  for (;;) {
    auto rc = f();
    if (!(rc == -1 && errno == EINTR)) return rc;
  }
}

// A move-only owner of one file descriptor. Not thread-safe; one owner at a
// time.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  // The backstop for ways out that already carry an error.
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Closes and returns 0 or the errno of close. close is never retried: on
  // Linux the descriptor is released even when close reports EINTR, and a
  // retry could close a descriptor another thread has just been given.
  int Close() {
    if (fd_ < 0) return 0;
    int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
  }

 private:
  void Reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  int fd_ = -1;
};

}  // namespace treecopy::internal
