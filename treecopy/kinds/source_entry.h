// A listed source entry resolved against what stands at its name now: the
// one step every kind's copy starts from. Not part of the public interface.
#pragma once

#include <memory>
#include <string>

#include "treecopy/base/at.h"
#include "treecopy/base/syscall.h"
#include "treecopy/engine/call.h"
#include "treecopy/error.h"
#include "treecopy/file_status.h"
#include "treecopy/options.h"

namespace treecopy::internal {

struct Walk;

enum class Resolution {
  kOpened,   // the entry is still the one that was listed
  kLeftOut,  // gone, or replaced since it was listed: counts as copied
  kFailed,   // its status could not be taken, or it could not be opened
};

struct SourceEntry {
  Resolution state = Resolution::kFailed;
  Error error;  // kFailed: the failure, in the words of the call that failed
  // kOpened: the status of what was opened (for a caller's source tree, the
  // status as listed).
  FileStatus status;
  // kOpened on the real file system: regular files and devices opened for
  // reading, directories for listing, links as a path (O_PATH); none for
  // named pipes.
  UniqueFd fd;
  // kOpened regular file of a caller's source tree.
  std::unique_ptr<SourceFile> fs_file;
  // kOpened directory that is still a directory but cannot be opened: why.
  // Its copy makes the destination, then fails with "open".
  int unreadable = 0;

  bool opened() const { return state == Resolution::kOpened; }
  // Closes what was opened; a failure is recorded ("close <src>") into
  // *error unless it already holds one.
  void Close(const std::string& src, Error* error);
};

// Resolves the entry listed as listed, at walk.src_at (src is its path, for
// messages). Nothing is opened through a link in its last element, nothing
// blocks, and sources are opened without moving their access time where the
// kernel allows it. A regular file the kernel refuses to open fails with
// "open"; one whose status then cannot be taken fails with "lstat", and so
// does every entry whose status cannot be taken: the directory holding it
// is told (walk.unseen), for it was not seen whole.
SourceEntry ResolveSource(const std::string& src, const FileStatus& listed, const CallOptions& options,
                          const Walk& walk);

}  // namespace treecopy::internal
