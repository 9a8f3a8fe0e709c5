// Sources and destinations that are not plain files: the bytes of a pipe or
// a device (or of whatever /dev/stdin names) copied into a regular file, and
// a pipe, device or open descriptor named as the destination written into.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "treecopy/treecopy.h"

namespace treecopy_cli {

// A source tree of one entry: path, read as a regular file with the
// permission bits and modification time of status. It is opened (blocking,
// as a pipe needs a writer) only when the copy reads it.
std::shared_ptr<treecopy::SourceTree> ContentsOf(const std::string& path, const struct stat& status);

// Writes the bytes of src into dest, which stays what it is (nothing but
// its contents changes; a regular file behind a descriptor is emptied
// first).
// clone: the bytes must be shared (--reflink=always), which a pipe or a
// device refuses, as cp finds.
treecopy::Error WriteThrough(const std::string& src, const std::string& dest, bool clone, treecopy::Progress* counters);

// Sets the user.* attributes of src on dest, when it is a pipe or device
// written through, for --preserve=xattr: the kernel keeps such names to
// files and directories, so each there fails, as cp's attempt fails; every
// failure is returned. Other names (a device's labels are the system's)
// are never set on it.
std::vector<treecopy::Error> SetUserXattrs(const std::string& src, const std::string& dest);

}  // namespace treecopy_cli
