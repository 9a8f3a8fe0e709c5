// Extended attributes: read from a source, set on its copy. Not part of the
// public interface.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "treecopy/error.h"

namespace treecopy::internal {

// Names and values of an entry's extended attributes, as the caller can
// read them.
using Xattrs = std::vector<std::pair<std::string, std::string>>;

// Where an entry is for the xattr calls: an open descriptor (fd >= 0), or a
// path, whose last link is followed or not.
struct XattrPlace {
  int fd = -1;
  const std::string* path = nullptr;
  bool follow = true;
};

// Reads every attribute of src (with acls_only, its POSIX ACLs alone). A
// file system without attributes has none. Failures: "listxattr <src>" or
// "getxattr <src>".
Error ReadXattrs(XattrPlace src, const std::string& src_path, Xattrs* out, bool acls_only = false);

// Sets attrs on dest; does nothing when there are none. Failures:
// "setxattr <dest>".
Error WriteXattrs(const Xattrs& attrs, XattrPlace dest, const std::string& dest_path);

// Whether the directory at dir has a default ACL, which the kernel gives to
// what is made in it.
bool HasDefaultAcl(XattrPlace dir);

// Removes from dest, made in a directory with a default ACL, the ACLs it
// inherited that its source does not have (kept: the source's attributes),
// so that the copy's ACLs are its source's alone. Best effort: a file system
// without ACLs has nothing to remove.
void DropInheritedAcls(const Xattrs& kept, XattrPlace dest, bool directory);

// Those of want that the entry at place lacks or holds with another value
// (all of them when its attributes cannot be read).
Xattrs XattrsNotThere(const Xattrs& want, XattrPlace place, const std::string& path, bool acls_only);

}  // namespace treecopy::internal
