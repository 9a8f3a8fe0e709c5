// Operations shared by the copier's source files; not part of the public
// interface.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <string>

#include "treecopy/error.h"
#include "treecopy/file_status.h"
#include "treecopy/options.h"

namespace treecopy::internal {

// Calls f until it stops failing with EINTR.
template <class F>
auto RetryEintr(F f) {
  for (;;) {
    auto rc = f();
    if (!(rc == -1 && errno == EINTR)) return rc;
  }
}

struct IntentAccess {
  static Intent& Get(Options& options) { return options.intent; }
  static const Intent& Get(const Options& options) { return options.intent; }
};

// Creation modes of what will later receive a source's mode from one of the
// library's own controls: nobody but the copying user can open it meanwhile.
constexpr mode_t kPrivateFileMode = 0600;
constexpr mode_t kPrivateDirMode = 0700;
// Creation mode of new regular files under any other control.
constexpr mode_t kOpenFileMode = 0666;

// True when control is one of the library's own (PreservePermission or
// WithAddedPermission), which always apply the source's mode in the end.
bool AppliesSourceModes(const PermissionControlFunc& control);

// Makes path as a directory together with every missing parent: parents
// with mode, path itself with last_mode (both less the file-creation mask).
// An existing directory, or a link to one, counts as made; so does a mkdir
// that loses a race to another maker. Iterative: any depth.
Error mkdirAll(const std::string& path, mode_t mode, mode_t last_mode);
inline Error mkdirAll(const std::string& path, mode_t mode) { return mkdirAll(path, mode, mode); }

// Sets dest's owner and group to the source's. With no status, the source
// is looked up with stat; a status without a raw record changes nothing.
// With dest_fd >= 0 the change goes through that open descriptor of dest
// (the same file the path leads to), saving a path lookup.
Error preserveOwner(const std::string& src, const std::string& dest, const FileStatus* info, int dest_fd = -1);

// Sets dest's access and modification times to the source's, to the
// nanosecond, following a link at dest (or through dest_fd, as above).
Error preserveTimes(const FileStatus& status, const std::string& dest, int dest_fd = -1);

// Makes a named pipe at dest with the source's bits 0777.
Error pcopy(const std::string& dest, const FileStatus& status);

// Sets the link dest's own times from the link status link_status, rounded
// up to the microsecond.
Error preserveLtimesFrom(const struct stat& link_status, const std::string& dest);
// The same, with the status of the link src read first.
Error preserveLtimes(const std::string& src, const std::string& dest);

}  // namespace treecopy::internal
