/*
 * Gives a destination its source's user and group ids, taken from the status passed in or from a
 * fresh stat of the source, through the open descriptor if there is one.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "treecopy/base/syscall.h"
#include "treecopy/metadata/preserve.h"

namespace treecopy::internal {

Error preserveOwner(const std::string& src, const std::string& dest, const FileStatus* info, int dest_fd) {
  // Declared outside the block because info may point at it until the return.
  FileStatus looked_up;
  if (info == nullptr) {
    struct stat st;
    if (RetryEintr([&] { return ::stat(src.c_str(), &st); }) != 0) return Error::Path("stat", src, errno);
    looked_up = FileStatus::FromSystem(std::string(), st);
    info = &looked_up;
  }
  const struct stat* sys = info->Sys();
  if (sys == nullptr) return Error();
  int rc = RetryEintr([&] {
    return dest_fd >= 0 ? ::fchown(dest_fd, sys->st_uid, sys->st_gid) : ::chown(dest.c_str(), sys->st_uid, sys->st_gid);
  });
  if (rc != 0) {
    return Error::Path("chown", dest, errno);
  }
  return Error();
}

}  // namespace treecopy::internal
