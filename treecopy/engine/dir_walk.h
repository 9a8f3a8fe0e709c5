// The walk of one directory's entries: one after another, or concurrently
// under the call's slots and walk budget. The directory's own rules (made,
// merged, left, its last steps) are the kind's, in kinds/dir_copy. Not part
// of the public interface.
#pragma once

#include <string>

#include "treecopy/base/listing.h"
#include "treecopy/base/syscall.h"
#include "treecopy/engine/call.h"
#include "treecopy/engine/walk.h"
#include "treecopy/error.h"
#include "treecopy/kinds/source_entry.h"
#include "treecopy/runtime/task.h"

namespace treecopy::internal {

// The directories an entry is found in: both held open while spare
// descriptors last, otherwise by path.
struct HeldDirs {
  DirFds fds;
  UniqueFd dest_dir;
  bool counted = false;  // holds two of the call's spare descriptors

  // found: the destination directory already opened (OpenDestDirectory),
  // held instead of opening it again.
  void Hold(SourceEntry& source, const Walk& walk, CallState& call, UniqueFd found = UniqueFd());
  void Release(CallState& call);
};

// Opens the destination directory at `at` (flags: more, e.g. O_NOFOLLOW).
// Listing it (a mirror's extra entries) should not move its access time,
// which its last steps would then set again; only its owner and CAP_FOWNER
// may ask for that.
// same_mount, when given: the directory is opened only where no mount
// point lies between it and at.fd, and *same_mount says whether that held
// (false: opened where it is all the same).
UniqueFd OpenDestDirectory(At at, int flags, bool* same_mount = nullptr);

// Copies the listed entries, concurrently where the options say so (fds:
// the directories they are in).
Task<Error> CopyEntries(const std::string& src, const std::string& dest, Listing& entries, const CallOptions& options,
                        const Walk& walk, const DirFds& fds);

}  // namespace treecopy::internal
