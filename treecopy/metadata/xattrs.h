// Extended attributes: read from a source, set on its copy. Not part of the
// public interface.
#pragma once

#include <optional>
#include <string>
#include <string_view>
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

// Which attributes of a destination that stood before the copy and that its
// source lacks are removed: its ACLs alone (an ACL extends the mode, which
// follows the source's), or every attribute a copy sets (a mirror's).
enum class StaleXattrs { Acls, All };

// Whether the attribute name, held by a destination and not by its source,
// is removed under scope. SELinux labels and system.* names other than the
// ACLs are never set by a copy, and never removed.
bool IsStaleXattr(std::string_view name, StaleXattrs scope);

// How the entry at place differs from want (its source's attributes).
struct XattrDiff {
  // Those of want it lacks or holds with another value (all of them when
  // its attributes cannot be read).
  Xattrs missing;
  // With a scope: the names it holds that want lacks, as IsStaleXattr
  // selects them.
  std::vector<std::string> stale;
};

// The names the entry at place holds that source (its source's attributes)
// lacks, as IsStaleXattr selects them under scope: one call. Failures:
// "listxattr <path>".
Error StaleXattrNames(const Xattrs& source, XattrPlace place, const std::string& path, StaleXattrs scope,
                      std::vector<std::string>* out);

// Compares the entry at place with want: one call lists its names, one
// more reads each of want's names it has.
XattrDiff DiffXattrs(const Xattrs& want, XattrPlace place, std::optional<StaleXattrs> scope);

// Removes the names from dest; one already gone counts as removed, and so
// does any on a file system without attributes. Failures: "removexattr
// <dest>", naming the attribute.
Error RemoveXattrs(const std::vector<std::string>& names, XattrPlace dest, const std::string& dest_path);

}  // namespace treecopy::internal
