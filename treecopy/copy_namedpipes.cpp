#include <fcntl.h>
#include <sys/stat.h>

#include "treecopy/internal/ops.h"
#include "treecopy/path.h"

namespace treecopy::internal {

Error pcopy(At dest_at, const std::string& dest, const FileStatus& status) {
  if (dest_at.fd == AT_FDCWD) {
    Error error = MakeDirAll(ParentPath(dest), 0777);
    if (error) return error;
  }
  // Only the bits 0777 are passed on; the file-creation mask applies.
  if (RetryEintr([&] { return ::mknodat(dest_at.fd, dest_at.name, S_IFIFO | (status.Mode() & 0777), 0); }) != 0)
    return Error::Errno(errno);
  return Error();
}

}  // namespace treecopy::internal
