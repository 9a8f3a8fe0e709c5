/*
 * Recreates a named pipe at the destination from the source's status alone, carrying over no data.
 * pcopy resolves the source first, so a failure there leaves the destination untouched.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include "treecopy/internal/kinds.h"
#include "treecopy/internal/ops.h"
#include "treecopy/internal/source_entry.h"
#include "treecopy/path.h"

namespace treecopy::internal {

Error MakeNamedPipe(At dest_at, const std::string& dest, const FileStatus& status) {
  // An open directory descriptor implies the parent exists; only with AT_FDCWD may parents be
  // missing.
  if (dest_at.fd == AT_FDCWD) {
    Error error = MakeDirAll(ParentPath(dest), 0777);
    if (error) return error;
  }
  // Only the bits 0777 are passed on; the file-creation mask applies.
  if (RetryEintr([&] { return ::mknodat(dest_at.fd, dest_at.name, S_IFIFO | (status.Mode() & 0777), 0); }) != 0)
    return Error::Errno(errno);
  return Error();
}

Error pcopy(const std::string& src, const std::string& dest, const FileStatus& listed, const Options& options,
            const Walk& walk) {
  SourceEntry source = ResolveSource(src, listed, options, walk.src_at);
  if (!source.opened()) return std::move(source.error);
  // The mode comes from the resolved status, not from listed.
  return MakeNamedPipe(walk.dest_at, dest, source.status);
}

}  // namespace treecopy::internal
