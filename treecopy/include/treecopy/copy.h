// The tree copier's entry point.
#pragma once

#include <string>

#include "treecopy/error.h"
#include "treecopy/options.h"

namespace treecopy {

// Copies src (a regular file, a directory tree, a symbolic link or a named
// pipe) to dest under options; devices are left out unless
// options.Specials. Missing parents of dest are made; existing directories
// are merged into and regular files rewritten; nothing is removed on
// failure. Returns the first failure, or none, only after every entry the call
// started has ended. Only the first options record counts; with none, the
// defaults apply. Calls are independent of each other and may run at once.
//
// Errors are returned, never thrown. The one exception: when a hook (or an
// allocation) throws, the entry it was called for fails as any failing entry
// does, every entry already started runs to its end, and then Copy rethrows
// the first exception to its caller. Nothing is left running or open.
//
// The source may change while it is copied: every entry is opened without
// following a link in its last element and without blocking, and an entry
// that is no longer the one that was listed (same device, inode and kind)
// counts as vanished and is left out. Bytes go into regular files only; any
// other kind of entry at a file's destination fails with "file exists".
Error Copy(const std::string& src, const std::string& dest);
Error Copy(const std::string& src, const std::string& dest, const Options& options);

template <class... Ignored>
Error Copy(const std::string& src, const std::string& dest, const Options& options, const Options&, const Ignored&...) {
  return Copy(src, dest, options);
}

}  // namespace treecopy
