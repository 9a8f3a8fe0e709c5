// Moving a regular file's bytes: inside the kernel where it can, otherwise
// through a buffer. Not part of the public interface.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <span>
#include <string>

#include "treecopy/error.h"
#include "treecopy/file_status.h"

namespace treecopy::internal {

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
// holes), buffers of zeros are skipped rather than written, and the
// destination, which must start empty, is cut to the bytes read at the end.
Error CopyThroughBuffer(Reader& reader, int dest_fd, const std::string& dest, std::span<char> buffer,
                        bool sparse = false);

// The default copy of src_fd's bytes to dest_fd: copy_file_range, falling
// back to ThreadCopyBuffer where the kernel cannot (another file system, a
// refusing filter, a kind of file it does not take). listed_size is the size
// the source had when it was listed: once that many bytes have moved the
// copy ends without a call that would only confirm the end; a source that
// has since shrunk shows as an early end and is read to its true end.
Error CopyFileBytes(int src_fd, const std::string& src, int dest_fd, const std::string& dest, int64_t listed_size);

// The copy of a source with holes (fewer blocks than its size needs): each
// data segment that SEEK_DATA and SEEK_HOLE find is copied to the same
// offset, and the destination (empty to begin with) is cut to size at the
// end, so holes stay holes. A file system that cannot tell holes reports
// the whole file as data, which is then copied whole. The bytes of data
// copied are added to *data_copied, when given.
Error CopySparseFileBytes(int src_fd, const std::string& src, int dest_fd, const std::string& dest, int64_t size,
                          int64_t* data_copied = nullptr);

// Whether a source with status st has holes worth keeping.
inline bool HasHoles(const struct stat& st) {
  return S_ISREG(st.st_mode) && static_cast<int64_t>(st.st_blocks) * 512 < static_cast<int64_t>(st.st_size);
}

}  // namespace treecopy::internal
