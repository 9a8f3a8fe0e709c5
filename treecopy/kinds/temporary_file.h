// A regular file written under a temporary hidden name beside its
// destination and renamed over it once whole, so that a reader finds the old
// file or the new one, never a part of it, and one that holds the old file
// open keeps it whole. Not part of the public interface.
#pragma once

#include <sys/types.h>

#include <string>

#include "treecopy/base/at.h"
#include "treecopy/base/syscall.h"
#include "treecopy/error.h"

namespace treecopy::internal {

struct TemporaryFile {
  int dir_fd = -1;   // the directory it is in, or AT_FDCWD with a whole path
  std::string name;  // its name there; empty when there is none

  bool exists() const { return !name.empty(); }
};

// Makes ".<name>.<six random characters>" in the directory of the entry at
// `at` (dest), exclusively and never through a link, open for reading and
// writing with mode (less the file-creation mask). Invalid, with errno set,
// when it cannot be made.
UniqueFd MakeTemporaryBeside(At at, const std::string& dest, mode_t mode, TemporaryFile* temp);

// Renames the temporary file over the entry at `at` (dest); on failure it is
// removed and the failure reads "rename <dest>: ...".
Error PutInPlace(TemporaryFile* temp, At at, const std::string& dest);

// Removes the temporary file, if any (a failed or stopped copy).
void Discard(TemporaryFile* temp);

}  // namespace treecopy::internal
