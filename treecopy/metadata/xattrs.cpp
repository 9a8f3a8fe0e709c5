#include "treecopy/metadata/xattrs.h"

#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "treecopy/base/syscall.h"

namespace treecopy::internal {

namespace {

ssize_t List(XattrPlace at, char* buffer, size_t size) {
  return RetryEintr([&]() -> ssize_t {
    if (at.fd >= 0) return ::flistxattr(at.fd, buffer, size);
    return at.follow ? ::listxattr(at.path->c_str(), buffer, size) : ::llistxattr(at.path->c_str(), buffer, size);
  });
}

ssize_t Get(XattrPlace at, const char* name, char* buffer, size_t size) {
  return RetryEintr([&]() -> ssize_t {
    if (at.fd >= 0) return ::fgetxattr(at.fd, name, buffer, size);
    return at.follow ? ::getxattr(at.path->c_str(), name, buffer, size)
                     : ::lgetxattr(at.path->c_str(), name, buffer, size);
  });
}

int Set(XattrPlace at, const std::string& name, const std::string& value) {
  return RetryEintr([&] {
    if (at.fd >= 0) return ::fsetxattr(at.fd, name.c_str(), value.data(), value.size(), 0);
    return at.follow ? ::setxattr(at.path->c_str(), name.c_str(), value.data(), value.size(), 0)
                     : ::lsetxattr(at.path->c_str(), name.c_str(), value.data(), value.size(), 0);
  });
}

// Calls read(buffer, size) with a buffer large enough for what it reports,
// asking for the size first and again when it grew meanwhile.
template <class Read>
int ReadGrowing(Read read, std::string* out) {
  for (;;) {
    ssize_t size = read(nullptr, 0);
    if (size < 0) return errno;
    out->resize(static_cast<size_t>(size));
    if (size == 0) return 0;
    ssize_t n = read(out->data(), out->size());
    if (n >= 0) {
      out->resize(static_cast<size_t>(n));
      return 0;
    }
    if (errno != ERANGE) return errno;
  }
}

}  // namespace

Error ReadXattrs(XattrPlace src, const std::string& src_path, Xattrs* out, bool acls_only) {
  std::string names;
  if (int err = ReadGrowing([&](char* b, size_t n) { return List(src, b, n); }, &names)) {
    if (err == ENOTSUP) return Error();
    return Error::Path("listxattr", src_path, err);
  }
  for (size_t at = 0; at < names.size();) {
    const std::string name(names.c_str() + at);
    at += name.size() + 1;
    if (name.empty() || (acls_only && name.rfind("system.posix_acl_", 0) != 0)) continue;
    std::string value;
    if (int err = ReadGrowing([&](char* b, size_t n) { return Get(src, name.c_str(), b, n); }, &value)) {
      if (err == ENODATA) continue;  // removed since it was listed
      return Error::Path("getxattr", src_path, err).About("getxattr", src_path, name);
    }
    out->emplace_back(name, std::move(value));
  }
  return Error();
}

Error WriteXattrs(const Xattrs& attrs, XattrPlace dest, const std::string& dest_path) {
  for (const auto& [name, value] : attrs) {
    if (Set(dest, name, value) != 0) {
      return Error::Path("setxattr", dest_path, errno).About("setxattr", dest_path, name);
    }
  }
  return Error();
}

bool HasDefaultAcl(XattrPlace dir) {
  constexpr const char* kDefault = "system.posix_acl_default";
  const ssize_t n =
      dir.fd >= 0 ? ::fgetxattr(dir.fd, kDefault, nullptr, 0) : ::getxattr(dir.path->c_str(), kDefault, nullptr, 0);
  return n > 0;
}

void DropInheritedAcls(const Xattrs& kept, XattrPlace dest, bool directory) {
  for (const char* name : {"system.posix_acl_access", "system.posix_acl_default"}) {
    if (!directory && std::string_view(name).ends_with("default")) continue;
    const bool source_has = std::any_of(kept.begin(), kept.end(), [&](const auto& attr) { return attr.first == name; });
    if (source_has) continue;
    // ENODATA (nothing inherited) and ENOTSUP are as good as done.
    (void)(dest.fd >= 0 ? ::fremovexattr(dest.fd, name) : ::removexattr(dest.path->c_str(), name));
  }
}

Xattrs XattrsNotThere(const Xattrs& want, XattrPlace place, const std::string& path, bool acls_only) {
  if (want.empty()) return want;
  Xattrs have;
  if (ReadXattrs(place, path, &have, acls_only)) return want;
  Xattrs missing;
  for (const auto& attr : want) {
    if (std::find(have.begin(), have.end(), attr) == have.end()) missing.push_back(attr);
  }
  return missing;
}

}  // namespace treecopy::internal
