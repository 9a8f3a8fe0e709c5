// The pieces of an entry's metadata step that the kinds also call on their
// own: creation modes, the library's own permission controls, making
// directories, owner and times. Not part of the public interface.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "treecopy/base/at.h"
#include "treecopy/error.h"
#include "treecopy/file_status.h"
#include "treecopy/options.h"
#include "treecopy/permission_control.h"

namespace treecopy::internal {

// Creation modes of what will later receive a source's mode from one of the
// library's own controls: nobody but the copying user can open it meanwhile.
constexpr mode_t kPrivateFileMode = 0600;
constexpr mode_t kPrivateDirMode = 0700;
// Creation mode of new regular files under any other control.
constexpr mode_t kOpenFileMode = 0666;
// What an entry whose owner could not be kept loses: its set-user-ID and
// set-group-ID bits.
constexpr mode_t kSetIdBits = S_ISUID | S_ISGID;

// The bits that control adds when it is one of the library's own
// (PreservePermission or WithAddedPermission), which always apply the
// source's mode; nullptr for a caller's control.
const uint32_t* OwnControlAddedBits(const PermissionControlFunc& control);

// Makes path as a directory together with every missing parent: parents
// with mode, path itself with last_mode (both less the file-creation mask).
// An existing directory, or a link to one, counts as made; so does a mkdir
// that loses a race to another maker. Iterative: any depth.
Error MakeDirAll(const std::string& path, mode_t mode, mode_t last_mode);
inline Error MakeDirAll(const std::string& path, mode_t mode) { return MakeDirAll(path, mode, mode); }

// Sets dest's owner and group to the source's. With no status, the source
// is looked up with stat; a status without a raw record changes nothing.
// With dest_fd >= 0 the change goes through that open descriptor of dest
// (the same file the path leads to), saving a path lookup.
Error preserveOwner(const std::string& src, const std::string& dest, const FileStatus* info, int dest_fd = -1);

// Sets dest's access and modification times to the source's, to the
// nanosecond, following a link at dest (or through dest_fd, as above).
Error preserveTimes(const FileStatus& status, const std::string& dest, int dest_fd = -1);

// Sets the link dest's own times from the link status link_status, rounded
// up to the microsecond.
Error preserveLtimes(const struct stat& link_status, At dest_at);

// Sets the times of the entry at dest_at itself (a link is not followed) to
// those of st, to the nanosecond. Failures read "chtimes <dest>: ...".
Error SetOwnTimes(const struct stat& st, At dest_at, const std::string& dest);

// What the OnAttributeError hook makes of a failed attribute step (none
// passes through untouched).
Error onAttributeError(const std::string& src, const std::string& dest, Attribute what, Error error,
                       const Options& options);

}  // namespace treecopy::internal
