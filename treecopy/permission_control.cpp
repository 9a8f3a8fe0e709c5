/*
 * Decides the permissions of each copied entry: the policy function creates the destination when
 * the source is a directory, and returns a finisher that sets the mode once invoked. A failed
 * creation is returned in the decision, while chmod errors go to the slot passed to the finisher.
 */
#include "treecopy/permission_control.h"

#include <sys/stat.h>

#include "treecopy/internal/ops.h"

namespace treecopy {

namespace internal {

Error mkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (RetryEintr([&] { return ::stat(path.c_str(), &st); }) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Error::Path("mkdir", path, ENOTDIR);
  }
  // Make the parent first: skip trailing slashes, then the last element.
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  // For "a/b/c/", end is 5 and start is 4, so "a/b" is made first. A start of 0 or 1 ("a", "/a")
  // leaves no parent to make.
  if (start > 1) {
    Error error = mkdirAll(path.substr(0, start - 1), mode);
    if (error) return error;
  }
  if (RetryEintr([&] { return ::mkdir(path.c_str(), mode); }) != 0) {
    // Saved because lstat below may overwrite errno.
    int err = errno;
    // Another task may have made it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return Error::Path("mkdir", path, err);
  }
  return Error();
}

}  // namespace internal

PermissionFinisher PermissionFinisher::Chmod(std::string dest, uint32_t mode) {
  PermissionFinisher finisher(
      [dest, mode](Error* slot) {
        int rc = internal::RetryEintr([&] { return ::chmod(dest.c_str(), mode); });
        slot->Update(rc == 0 ? Error() : Error::Path("chmod", dest, errno));
      },
      mode);
  finisher.chmod_dest_ = std::move(dest);
  finisher.chmod_only_ = true;
  return finisher;
}

void PermissionFinisher::ApplyThrough(int fd, Error* error) const {
  // Only a finisher built by Chmod can be redone on fd; any other runs its own function.
  if (!chmod_only_) {
    (*this)(error);
    return;
  }
  int rc = internal::RetryEintr([&] { return ::fchmod(fd, *mode_); });
  error->Update(rc == 0 ? Error() : Error::Path("chmod", chmod_dest_, errno));
}

PermissionControlFunc WithAddedPermission(uint32_t added) {
  return [added](const FileStatus& source, const std::string& dest) -> PermissionDecision {
    const uint32_t source_mode = source.Mode();
    if (source.IsDir()) {
      Error error = internal::mkdirAll(dest, 0755);
      if (error) return {PermissionFinisher(), std::move(error)};
    }
    // The mask drops file type bits: 0644 with 0022 added gives 0666.
    return {PermissionFinisher::Chmod(dest, (source_mode | added) & 07777), Error()};
  };
}

const PermissionControlFunc PreservePermission = WithAddedPermission(0);

}  // namespace treecopy
