// The command line's own system-call helpers: the EINTR retry and a
// descriptor closed on every way out.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace treecopy_cli {

// Calls f until it stops failing with EINTR.
template <class F>
auto RetryEintr(F f) {
  for (;;) {
    auto rc = f();
    if (!(rc == -1 && errno == EINTR)) return rc;
  }
}

// Owns one descriptor; neither copied nor moved.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { (void)Close(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // 0 or the errno of close, which is never retried (Linux releases the
  // descriptor even when it reports EINTR).
  int Close() {
    if (fd_ < 0) return 0;
    return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

}  // namespace treecopy_cli
