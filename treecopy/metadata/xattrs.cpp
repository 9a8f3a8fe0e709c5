/*
 * Reads, writes, compares and removes extended attributes through thin wrappers that pick the
 * descriptor, following or non-following form of each system call. Names arrive as one
 * NUL-separated buffer, which is split and then used to fetch values one at a time. Reading a
 * source yields the list that the writing, comparing and stale-name functions take, and the stale
 * names they find are what the removal function expects. Nothing is cached between calls, so each
 * answer holds only for the moment it was read.
 */
#include "treecopy/metadata/xattrs.h"

#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "treecopy/base/syscall.h"

namespace treecopy::internal {

namespace {

// A descriptor wins over the path here and in the three wrappers below; path is dereferenced only
// when fd is negative, so it must then be set.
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

int Remove(XattrPlace at, const char* name) {
  return RetryEintr([&] {
    if (at.fd >= 0) return ::fremovexattr(at.fd, name);
    return at.follow ? ::removexattr(at.path->c_str(), name) : ::lremovexattr(at.path->c_str(), name);
  });
}

// Flags of 0 let the call create the attribute or replace its value, whichever applies.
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
  // The size may change between the two calls: a smaller result is trimmed by the second resize, a
  // larger one fails with ERANGE and starts over with a new size query.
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

// The names of the entry's attributes, each ended by a NUL; 0 or the errno
// (ENOTSUP: none, on a file system without them).
int ListNames(XattrPlace at, std::string* names) {
  const int err = ReadGrowing([&](char* b, size_t n) { return List(at, b, n); }, names);
  if (err == ENOTSUP) names->clear();
  return err == ENOTSUP ? 0 : err;
}

// Calls f(name) for each name of a list read by ListNames.
template <class F>
void ForEachName(const std::string& names, F f) {
  // With "user.a" and "user.b" the buffer holds 14 bytes, and at goes 0, 7, 14. The views point
  // into names, so they last only while it is unchanged.
  for (size_t at = 0; at < names.size();) {
    const std::string_view name(names.c_str() + at);
    at += name.size() + 1;
    if (!name.empty()) f(name);
  }
}

bool Holds(const Xattrs& attrs, std::string_view name) {
  return std::any_of(attrs.begin(), attrs.end(), [&](const auto& attr) { return attr.first == name; });
}

constexpr std::string_view kAccessAcl = "system.posix_acl_access";
constexpr std::string_view kDefaultAcl = "system.posix_acl_default";

}  // namespace

// Appends to out without clearing it, so what was read before a failure stays there.
Error ReadXattrs(XattrPlace src, const std::string& src_path, Xattrs* out, bool acls_only) {
  std::string names;
  if (int err = ListNames(src, &names)) return Error::Path("listxattr", src_path, err);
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

// Stops at the first failure; attributes set before it remain on dest.
Error WriteXattrs(const Xattrs& attrs, XattrPlace dest, const std::string& dest_path) {
  for (const auto& [name, value] : attrs) {
    if (Set(dest, name, value) != 0) {
      return Error::Path("setxattr", dest_path, errno).About("setxattr", dest_path, name);
    }
  }
  return Error();
}

// A null buffer of size 0 asks for the value's length alone; a failed call gives -1 and so counts
// as no default ACL.
bool HasDefaultAcl(XattrPlace dir) { return Get(dir, kDefaultAcl.data(), nullptr, 0) > 0; }

void DropInheritedAcls(const Xattrs& kept, XattrPlace dest, bool directory) {
  for (std::string_view name : {kAccessAcl, kDefaultAcl}) {
    // Only directories can carry a default ACL, so for other kinds that removal is skipped.
    if ((!directory && name == kDefaultAcl) || Holds(kept, name)) continue;
    // ENODATA (nothing inherited) and ENOTSUP are as good as done.
    (void)Remove(dest, name.data());
  }
}

bool IsStaleXattr(std::string_view name, StaleXattrs scope) {
  if (name == kAccessAcl || name == kDefaultAcl) return true;
  // For example, "user.note" is stale under All but not under Acls.
  return scope == StaleXattrs::All && !name.starts_with("system.") && name != "security.selinux";
}

Error StaleXattrNames(const Xattrs& source, XattrPlace place, const std::string& path, StaleXattrs scope,
                      std::vector<std::string>* out) {
  std::string names;
  if (int err = ListNames(place, &names)) return Error::Path("listxattr", path, err);
  ForEachName(names, [&](std::string_view name) {
    if (IsStaleXattr(name, scope) && !Holds(source, name)) out->emplace_back(name);
  });
  return Error();
}

// If want has user.a=1 and user.b=2, and the entry holds user.a=1 and user.c=3, then under All
// missing gets user.b and stale gets user.c.
XattrDiff DiffXattrs(const Xattrs& want, XattrPlace place, std::optional<StaleXattrs> scope) {
  XattrDiff diff;
  if (want.empty() && !scope) return diff;
  std::string names;
  // Without a list nothing can be called stale, so only missing is filled.
  if (ListNames(place, &names) != 0) {
    diff.missing = want;
    return diff;
  }
  std::vector<std::string_view> held;
  ForEachName(names, [&](std::string_view name) {
    held.push_back(name);
    if (scope && IsStaleXattr(name, *scope) && !Holds(want, name)) diff.stale.emplace_back(name);
  });
  for (const auto& attr : want) {
    std::string value;
    // The value is fetched only for a listed name, and a failed fetch counts as missing, so the
    // attribute gets set again.
    const bool there =
        std::find(held.begin(), held.end(), attr.first) != held.end() &&
        ReadGrowing([&](char* b, size_t n) { return Get(place, attr.first.c_str(), b, n); }, &value) == 0;
    if (!there || value != attr.second) diff.missing.push_back(attr);
  }
  return diff;
}

// Any other failure ends the loop, leaving the later names in place.
Error RemoveXattrs(const std::vector<std::string>& names, XattrPlace dest, const std::string& dest_path) {
  for (const std::string& name : names) {
    if (Remove(dest, name.c_str()) != 0 && errno != ENODATA && errno != ENOTSUP) {
      return Error::Path("removexattr", dest_path, errno).About("removexattr", dest_path, name);
    }
  }
  return Error();
}

}  // namespace treecopy::internal
