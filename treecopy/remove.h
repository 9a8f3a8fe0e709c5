// Removing what a copy is to replace.
#pragma once

#include <string>

#include "treecopy/error.h"

namespace treecopy {

// Removes everything inside the directory dir and keeps dir itself (it may
// be a mount point), as OnDirExists's ReplaceDir removes a tree below the
// top: without following links, at any depth, with at most three
// descriptors open. Returns the first failure; the rest is still removed.
Error RemoveContents(const std::string& dir);

}  // namespace treecopy
