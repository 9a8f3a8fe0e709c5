#include "treecopy/internal/byte_copy.h"

#include <unistd.h>

#include <cerrno>
#include <memory>

#include "treecopy/internal/syscall.h"

namespace treecopy::internal {

namespace {

constexpr size_t kCopyBufferSize = size_t{256} * 1024;

Error WriteAll(int fd, const char* data, size_t size, const std::string& dest) {
  while (size > 0) {
    ssize_t n = RetryEintr([&] { return ::write(fd, data, size); });
    if (n < 0) return Error::Path("write", dest, errno);
    data += n;
    size -= static_cast<size_t>(n);
  }
  return Error();
}

}  // namespace

ReadResult FdReader::Read(std::span<char> buffer) {
  ssize_t n = RetryEintr([&] { return ::read(fd_, buffer.data(), buffer.size()); });
  if (n < 0) return {0, Error::Path("read", path_, errno)};
  return {static_cast<size_t>(n), Error()};
}

std::span<char> ThreadCopyBuffer() {
  thread_local std::unique_ptr<char[]> buffer;
  if (!buffer) buffer.reset(new char[kCopyBufferSize]);
  return {buffer.get(), kCopyBufferSize};
}

Error CopyThroughBuffer(Reader& reader, int dest_fd, const std::string& dest, std::span<char> buffer) {
  for (;;) {
    ReadResult r = reader.Read(buffer);
    if (r.count > 0) {
      Error error = WriteAll(dest_fd, buffer.data(), r.count, dest);
      if (error) return error;
    }
    if (r.error) return r.error;
    if (r.count == 0) return Error();
  }
}

Error CopyFileBytes(int src_fd, const std::string& src, int dest_fd, const std::string& dest, int64_t listed_size) {
  // Ask for everything: the kernel caps each call itself, and a request cut
  // to the file's size made runs of the same copy vary (up to 3x) here.
  constexpr size_t kAsMuchAsPossible = size_t{0x7fffffffc0000000};
  int64_t copied = 0;
  // An empty file needs no kernel copy: one read below confirms it.
  while (listed_size > 0) {
    ssize_t n = ::copy_file_range(src_fd, nullptr, dest_fd, nullptr, kAsMuchAsPossible, 0);
    if (n > 0) {
      copied += n;
      if (copied == listed_size) return Error();
      continue;
    }
    if (n == 0) {
      // Some file systems (proc, sys) report 0 for files that do have
      // bytes; let plain reads confirm an end that comes early.
      if (copied == 0 || copied < listed_size) break;
      return Error();
    }
    switch (errno) {
      case EINTR:
        continue;
      case EXDEV:       // the two files are on different file systems
      case ENOSYS:      // the kernel lacks the call, or a filter refuses it
      case EOPNOTSUPP:  // the file system does not support it
      case EPERM:       // a seccomp filter or an immutable target
      case EINVAL:      // a file kind or offset the call does not take
        break;
      default:
        return Error::CopyRange(dest, errno);
    }
    break;
  }
  // File offsets stand where the kernel copy left them.
  FdReader reader(src_fd, src);
  return CopyThroughBuffer(reader, dest_fd, dest, ThreadCopyBuffer());
}

}  // namespace treecopy::internal
