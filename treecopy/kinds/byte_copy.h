// Moving a regular file's bytes: inside the kernel where it can, otherwise
// through a buffer. Not part of the public interface.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <utility>

#include "treecopy/error.h"
#include "treecopy/file_status.h"

namespace treecopy::internal {

// The most one step of a copy moves before its bytes are counted and a stop
// is looked at: small enough that a stop ends a big file within a fraction
// of a second, big enough that the calls cost nothing.
inline constexpr uint64_t kCopyChunk = uint64_t{8} << 20;

// One file's byte copy as the caller follows it: bytes moved are added to
// *done (when given) as they move, up to limit (the listed size, so that a
// file that grew never counts more than it listed), and once stop is
// requested the copy ends between chunks with StopError. It also notes
// which ways the bytes went, for the entry's report. Not thread-safe.
class ByteFlow {
 public:
  // How a run of bytes moved: copied inside the kernel, or read and
  // written through a buffer.
  enum class Via { Kernel, Buffer };

  ByteFlow() = default;
  ByteFlow(std::atomic<uint64_t>* done, std::stop_token stop, uint64_t limit)
      : done_(done), stop_(std::move(stop)), limit_(limit) {}

  void Moved(uint64_t n, Via via);
  // Whether the copy is to end before its next chunk: a chunk has moved
  // since the last look and a stop is requested.
  bool StopDue();
  // The bytes added to *done so far.
  uint64_t counted() const { return counted_; }
  // Whether some bytes went inside the kernel, or through a buffer.
  bool via_kernel() const { return via_kernel_; }
  bool via_buffer() const { return via_buffer_; }

 private:
  std::atomic<uint64_t>* done_ = nullptr;
  std::stop_token stop_;
  uint64_t limit_ = 0;
  uint64_t counted_ = 0;
  uint64_t unlooked_ = 0;  // moved since the last look at stop
  bool via_kernel_ = false;
  bool via_buffer_ = false;
};

// What a copy ended by a stop returns: the same error as a stopped Copy.
inline Error StopError() { return Error::Text("copy stopped", ECANCELED); }

// An open source file as a Reader, for WrapReader and buffered copies.
// Failures read "read <path>: <reason>". Not thread-safe.
class FdReader : public Reader {
 public:
  FdReader(int fd, const std::string& path) : fd_(fd), path_(path) {}
  ReadResult Read(std::span<char> buffer) override;

 private:
  int fd_;
  const std::string& path_;
};

// This thread's buffer for reads and writes (256 KiB, made on first use and
// kept for the thread's life, so no file allocates one).
std::span<char> ThreadCopyBuffer();

// Copies everything reader yields to dest_fd through buffer; failures of
// the writes read "write <dest>: <reason>". With sparse (a source with
// holes, or holes to be made), blocks of zeros are skipped rather than
// written, and the destination, which must start empty, is cut to the bytes
// read at the end.
Error CopyThroughBuffer(Reader& reader, int dest_fd, const std::string& dest, std::span<char> buffer, ByteFlow& flow,
                        bool sparse = false);

// The default copy of src_fd's bytes to dest_fd: copy_file_range, falling
// back to ThreadCopyBuffer where the kernel cannot (another file system, a
// refusing filter, a kind of file it does not take). listed_size is the size
// the source had when it was listed: once that many bytes have moved the
// copy ends without a call that would only confirm the end; a source that
// has since shrunk shows as an early end and is read to its true end. Each
// kernel call moves at most kCopyChunk.
Error CopyFileBytes(int src_fd, const std::string& src, int dest_fd, const std::string& dest, int64_t listed_size,
                    ByteFlow& flow);

// The copy of a source with holes (fewer blocks than its size needs): each
// data segment that SEEK_DATA and SEEK_HOLE find is copied to the same
// offset, and the destination (empty to begin with) is cut to size at the
// end, so holes stay holes. A file system that cannot tell holes reports
// the whole file as data, which is then copied whole. The bytes of data
// copied are added to *data_copied, when given; holes are not flow's bytes.
// With make_holes, data goes through a buffer and its blocks of zeros
// become holes too.
Error CopySparseFileBytes(int src_fd, const std::string& src, int dest_fd, const std::string& dest, int64_t size,
                          ByteFlow& flow, int64_t* data_copied = nullptr, bool make_holes = false);

// Shares src_fd's extents with dest_fd (FICLONE): returns 0 or the errno.
int CloneFile(int src_fd, int dest_fd);

// Whether a refused clone means the destination's file system (or the pair
// of file systems) cannot clone at all, rather than this file alone.
bool CloneRefusedForGood(int err);

// Whether a failed clone is only a refusal (the file systems cannot share
// these extents), after which the bytes are copied instead; other errnos
// are failures of the storage or of the files themselves.
bool CloneFallsBack(int err);

// Whether the open files a and b, both size bytes long, hold the same bytes
// (read from offset 0 without moving either's offset, through this
// thread's buffer). A read failure reads "read <path>: <reason>".
Error SameBytes(int a_fd, const std::string& a, int b_fd, const std::string& b, int64_t size, bool* same);

// Whether a source with status st has holes worth keeping.
inline bool HasHoles(const struct stat& st) {
  return S_ISREG(st.st_mode) && static_cast<int64_t>(st.st_blocks) * 512 < static_cast<int64_t>(st.st_size);
}

}  // namespace treecopy::internal
