#include "treecopy/permission_control.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "treecopy/base/syscall.h"
#include "treecopy/metadata/preserve.h"

namespace treecopy {

namespace internal {

Error MakeDirAll(const std::string& path, mode_t mode, mode_t last_mode) {
  // Walk up to the nearest element that exists, then make the missing ones
  // from the top down; no recursion, however deep the path.
  std::vector<size_t> missing;  // end offsets of the elements to make
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  for (;;) {
    const std::string prefix = path.substr(0, end);
    struct stat st;
    if (RetryEintr([&] { return ::stat(prefix.c_str(), &st); }) == 0) {
      if (!S_ISDIR(st.st_mode)) return Error::Path("mkdir", prefix, ENOTDIR);
      break;
    }
    missing.push_back(end);
    size_t cut = end;
    while (cut > 0 && path[cut - 1] != '/') --cut;
    while (cut > 1 && path[cut - 1] == '/') --cut;
    if (cut == 0 || (cut == 1 && path[0] == '/')) break;  // reached the top of a relative path, or "/"
    end = cut;
  }
  for (size_t i = missing.size(); i-- > 0;) {
    const std::string prefix = path.substr(0, missing[i]);
    const mode_t this_mode = i == 0 ? last_mode : mode;
    if (RetryEintr([&] { return ::mkdir(prefix.c_str(), this_mode); }) != 0) {
      int err = errno;
      // Another task may have made it meanwhile.
      struct stat st;
      if (RetryEintr([&] { return ::lstat(prefix.c_str(), &st); }) == 0 && S_ISDIR(st.st_mode)) continue;
      return Error::Path("mkdir", prefix, err);
    }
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
  if (!chmod_only_) {
    (*this)(error);
    return;
  }
  int rc = internal::RetryEintr([&] { return ::fchmod(fd, *mode_); });
  error->Update(rc == 0 ? Error() : Error::Path("chmod", chmod_dest_, errno));
}

namespace {

// The library's own control. A named type, so that the copier can tell it
// from a caller's control (see OwnControlAddedBits).
struct AddedPermissionControl {
  uint32_t added;
  PermissionDecision operator()(const FileStatus& source, const std::string& dest) const {
    const uint32_t source_mode = source.Mode();
    if (source.IsDir()) {
      // Parents get 0755; the directory itself stays private to the copying
      // user until the finisher gives it its final mode.
      Error error = internal::MakeDirAll(dest, 0755, internal::kPrivateDirMode);
      if (error) return {PermissionFinisher(), std::move(error)};
    }
    return {PermissionFinisher::Chmod(dest, (source_mode | added) & 07777), Error()};
  }
};

}  // namespace

const uint32_t* internal::OwnControlAddedBits(const PermissionControlFunc& control) {
  const auto* own = control.target<AddedPermissionControl>();
  return own == nullptr ? nullptr : &own->added;
}

PermissionControlFunc WithAddedPermission(uint32_t added) { return AddedPermissionControl{added}; }

const PermissionControlFunc PreservePermission = WithAddedPermission(0);

}  // namespace treecopy
