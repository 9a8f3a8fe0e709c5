#include <fcntl.h>
#include <sys/stat.h>

#include "treecopy/internal/ops.h"
#include "treecopy/path.h"

namespace treecopy::internal {

Error pcopy(const std::string& dest, const FileStatus& status) {
  Error error = mkdirAll(ParentPath(dest), 0777);
  if (error) return error;
  // Only the bits 0777 are passed on; the file-creation mask applies.
  if (RetryEintr([&] { return ::mknodat(AT_FDCWD, dest.c_str(), S_IFIFO | (status.Mode() & 0777), 0); }) != 0) return Error::Errno(errno);
  return Error();
}

}  // namespace treecopy::internal
