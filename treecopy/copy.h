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
// failure. Returns the first failure, or none, only after every task the call
// started has ended. Only the first options record counts; with none, the
// defaults apply. Calls are independent of each other and may run at once.
Error Copy(const std::string& src, const std::string& dest);
Error Copy(const std::string& src, const std::string& dest, const Options& options);

template <class... Ignored>
Error Copy(const std::string& src, const std::string& dest, const Options& options, const Options&,
           const Ignored&...) {
  return Copy(src, dest, options);
}

}  // namespace treecopy
