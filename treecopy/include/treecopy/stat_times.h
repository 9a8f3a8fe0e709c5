// The times of a source entry.
#pragma once

#include <ctime>

#include "treecopy/file_status.h"

namespace treecopy {

// A source's times to the nanosecond.
struct TimeSpec {
  struct timespec ModTime {};
  struct timespec AccessTime {};
  struct timespec ChangeTime {};
};

// The times of status. A status without a raw system record (from a
// caller-supplied source tree) knows only its modification time, which then
// stands for all three.
TimeSpec getTimeSpec(const FileStatus& status);

}  // namespace treecopy
