#include "treecopy/kinds/byte_copy.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstring>
#include <memory>

#include "treecopy/base/syscall.h"
#include "treecopy/progress.h"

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

void ByteFlow::Moved(uint64_t n, Via via) {
  (via == Via::Kernel ? via_kernel_ : via_buffer_) = true;
  unlooked_ += n;
  const uint64_t add = std::min(n, limit_ - counted_);
  counted_ += add;
  if (done_ != nullptr && add > 0) Progress::Add(*done_, add);
}

bool ByteFlow::StopDue() {
  if (unlooked_ < kCopyChunk) return false;
  unlooked_ = 0;
  return stop_.stop_requested();
}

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

bool AllZero(const char* data, size_t size) {
  for (; size > 0 && (reinterpret_cast<uintptr_t>(data) % sizeof(uint64_t)) != 0; ++data, --size) {
    if (*data != 0) return false;
  }
  for (; size >= sizeof(uint64_t); data += sizeof(uint64_t), size -= sizeof(uint64_t)) {
    uint64_t word;
    std::memcpy(&word, data, sizeof word);
    if (word != 0) return false;
  }
  for (; size > 0; ++data, --size) {
    if (*data != 0) return false;
  }
  return true;
}

namespace {

Error PwriteAll(int fd, const char* data, size_t size, int64_t at, const std::string& dest) {
  while (size > 0) {
    ssize_t n = RetryEintr([&] { return ::pwrite(fd, data, size, static_cast<off_t>(at)); });
    if (n < 0) return Error::Path("write", dest, errno);
    data += n;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return Error();
}

// Writes data, which goes at file offset at, except that each block of
// zeros (4 KiB, aligned on the file's offsets) is skipped over, to become a
// hole: the destination starts empty and its size is set at the end.
// Written at explicit offsets, so no seek is needed over what is skipped.
Error WriteSkippingZeros(int fd, const char* data, size_t size, int64_t at, const std::string& dest) {
  constexpr size_t kBlock = 4096;
  // The length of the piece at data: up to the next block boundary.
  auto piece = [&](size_t done) {
    return std::min(kBlock - static_cast<size_t>((at + static_cast<int64_t>(done)) % kBlock), size - done);
  };
  size_t done = 0;
  while (done < size) {
    while (done < size && AllZero(data + done, piece(done))) done += piece(done);
    size_t bytes = 0;
    while (done + bytes < size && !AllZero(data + done + bytes, piece(done + bytes))) bytes += piece(done + bytes);
    if (Error error = PwriteAll(fd, data + done, bytes, at + static_cast<int64_t>(done), dest)) return error;
    done += bytes;
  }
  return Error();
}

}  // namespace

Error CopyThroughBuffer(Reader& reader, int dest_fd, const std::string& dest, std::span<char> buffer, ByteFlow& flow,
                        bool sparse) {
  int64_t total = 0;
  for (;;) {
    ReadResult r = reader.Read(buffer);
    if (r.count > 0) {
      // Looked at only once more bytes are known to follow.
      if (flow.StopDue()) return StopError();
      Error error = sparse ? WriteSkippingZeros(dest_fd, buffer.data(), r.count, total, dest)
                           : WriteAll(dest_fd, buffer.data(), r.count, dest);
      if (error) return error;
      total += static_cast<int64_t>(r.count);
      flow.Moved(r.count, ByteFlow::Via::Buffer);
    }
    if (r.error) return r.error;
    if (r.count == 0) break;
  }
  if (sparse && RetryEintr([&] { return ::ftruncate(dest_fd, static_cast<off_t>(total)); }) != 0) {
    return Error::Path("truncate", dest, errno);
  }
  return Error();
}

Error CopyFileBytes(int src_fd, const std::string& src, int dest_fd, const std::string& dest, int64_t listed_size,
                    ByteFlow& flow) {
  int64_t copied = 0;
  // An empty file needs no kernel copy: one read below confirms it.
  while (listed_size > 0) {
    // Reached only with bytes still to come.
    if (flow.StopDue()) return StopError();
    ssize_t n = ::copy_file_range(src_fd, nullptr, dest_fd, nullptr, kCopyChunk, 0);
    if (n > 0) {
      copied += n;
      flow.Moved(static_cast<uint64_t>(n), ByteFlow::Via::Kernel);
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
        return Error::CopyRange(src, dest, errno);
    }
    break;
  }
  // File offsets stand where the kernel copy left them.
  FdReader reader(src_fd, src);
  return CopyThroughBuffer(reader, dest_fd, dest, ThreadCopyBuffer(), flow);
}

namespace {

// Moves length bytes at offset from src_fd to the same offset of dest_fd:
// in the kernel where it can, otherwise through this thread's buffer. A
// source that ends early ends the segment. With make_holes, always through
// the buffer, its blocks of zeros left as holes.
Error CopySegment(int src_fd, const std::string& src, int dest_fd, const std::string& dest, off_t offset, off_t length,
                  ByteFlow& flow, bool make_holes) {
  off_t in = offset, out = offset;
  const off_t end = offset + length;
  auto step = [&] { return static_cast<size_t>(std::min<off_t>(end - in, static_cast<off_t>(kCopyChunk))); };
  while (in < end && !make_holes) {
    if (flow.StopDue()) return StopError();
    ssize_t n = ::copy_file_range(src_fd, &in, dest_fd, &out, step(), 0);
    if (n > 0) {
      flow.Moved(static_cast<uint64_t>(n), ByteFlow::Via::Kernel);
      continue;
    }
    if (n == 0) return Error();
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EPERM && errno != EINVAL) {
      return Error::CopyRange(src, dest, errno);
    }
    break;  // the same fallbacks as a whole file's copy
  }
  std::span<char> buffer = ThreadCopyBuffer();
  while (in < end) {
    if (flow.StopDue()) return StopError();
    const size_t want = static_cast<size_t>(std::min<off_t>(end - in, static_cast<off_t>(buffer.size())));
    ssize_t n = RetryEintr([&] { return ::pread(src_fd, buffer.data(), want, in); });
    if (n < 0) return Error::Path("read", src, errno);
    if (n == 0) return Error();
    Error error = make_holes ? WriteSkippingZeros(dest_fd, buffer.data(), static_cast<size_t>(n), out, dest)
                             : PwriteAll(dest_fd, buffer.data(), static_cast<size_t>(n), out, dest);
    if (error) return error;
    in += n;
    out += n;
    flow.Moved(static_cast<uint64_t>(n), ByteFlow::Via::Buffer);
  }
  return Error();
}

}  // namespace

Error CopySparseFileBytes(int src_fd, const std::string& src, int dest_fd, const std::string& dest, int64_t size,
                          ByteFlow& flow, int64_t* data_copied, bool make_holes) {
  off_t pos = 0;
  while (pos < size) {
    const off_t data = ::lseek(src_fd, pos, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // nothing but hole up to the end
      return Error::Path("lseek", src, errno);
    }
    if (data >= size) break;
    off_t hole = ::lseek(src_fd, data, SEEK_HOLE);
    if (hole < 0) return Error::Path("lseek", src, errno);
    hole = std::min<off_t>(hole, size);
    if (Error error = CopySegment(src_fd, src, dest_fd, dest, data, hole - data, flow, make_holes)) return error;
    if (data_copied != nullptr) *data_copied += hole - data;
    pos = hole;
  }
  if (RetryEintr([&] { return ::ftruncate(dest_fd, static_cast<off_t>(size)); }) != 0) {
    return Error::Path("truncate", dest, errno);
  }
  return Error();
}

int CloneFile(int src_fd, int dest_fd) {
  return RetryEintr([&] { return ::ioctl(dest_fd, FICLONE, src_fd); }) == 0 ? 0 : errno;
}

bool CloneRefusedForGood(int err) {
  switch (err) {
    case EOPNOTSUPP:  // the file system cannot clone (ext4, tmpfs)
    case ENOTTY:      // nor knows the request
    case ENOSYS:      // or a filter refuses it
    case EXDEV:       // the two files are on different file systems or mounts
      return true;
    default:
      return false;
  }
}

bool CloneFallsBack(int err) {
  switch (err) {
    case EINVAL:   // extents this file system cannot share (Btrfs: nodatacow against datacow)
    case EPERM:    // an immutable or append-only destination, or a filter
    case ETXTBSY:  // an active swap file
    case EBADF:    // a descriptor the request does not take
      return true;
    default:
      return CloneRefusedForGood(err);
  }
}

namespace {

// Reads exactly size bytes at offset unless the file ends first: returns
// the count read, or -1 with errno.
ssize_t PreadFull(int fd, char* data, size_t size, off_t offset) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = RetryEintr([&] { return ::pread(fd, data + done, size - done, offset + static_cast<off_t>(done)); });
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

Error SameBytes(int a_fd, const std::string& a, int b_fd, const std::string& b, int64_t size, bool* same) {
  // Half the thread's buffer for each side.
  std::span<char> buffer = ThreadCopyBuffer();
  const size_t half = buffer.size() / 2;
  char* const a_data = buffer.data();
  char* const b_data = buffer.data() + half;
  *same = false;
  for (int64_t at = 0; at < size;) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(size - at, static_cast<int64_t>(half)));
    const ssize_t got_a = PreadFull(a_fd, a_data, want, static_cast<off_t>(at));
    if (got_a < 0) return Error::Path("read", a, errno);
    const ssize_t got_b = PreadFull(b_fd, b_data, want, static_cast<off_t>(at));
    if (got_b < 0) return Error::Path("read", b, errno);
    // A file that ends early has changed since its size was taken.
    if (static_cast<size_t>(got_a) != want || got_b != got_a) return Error();
    if (std::memcmp(a_data, b_data, want) != 0) return Error();
    at += static_cast<int64_t>(want);
  }
  *same = true;
  return Error();
}

}  // namespace treecopy::internal
