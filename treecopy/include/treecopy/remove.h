// Removing what a copy is to replace.
#pragma once

#include <functional>
#include <string>

#include "treecopy/error.h"

namespace treecopy {

// How a removal goes: who is told of each entry removed, and whether
// anything is removed at all.
struct Removal {
  // Told of each entry after it is removed (or, dry, would be), its
  // contents before a directory. Default (empty): nobody.
  std::function<void(const std::string& path)> removed;
  // true: nothing is removed; every entry that would be is told. Default false.
  bool dry_run = false;
};

// Removes everything inside the directory dir and keeps dir itself (it may
// be a mount point), as OnDirExists's ReplaceDir removes a tree below the
// top: without following links, at any depth, with at most three
// descriptors open. Returns the first failure; the rest is still removed.
Error RemoveContents(const std::string& dir, const Removal& how = {});

// Removes path, whatever it is: a directory with everything in it, a link
// itself (never followed). A path that is not there counts as removed.
Error RemoveTree(const std::string& path, const Removal& how = {});

}  // namespace treecopy
