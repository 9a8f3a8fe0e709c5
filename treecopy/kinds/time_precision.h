// The precision a destination file system keeps times at: some keep whole
// seconds (ext4 with small inodes, network file systems) or two (vfat), so
// that a copy's time is its source's cut down, and a re-run comparing them
// to the nanosecond would find every file changed. Found once per file
// system and call, by reading back a time set on a temporary file. Not part
// of the public interface.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "treecopy/base/at.h"

namespace treecopy::internal {

class TimePrecisions {
 public:
  // The precision (nanoseconds) of the file system dev that the entry at
  // `at` (dest) is in, looking it up there the first time (1 when it cannot
  // be found, or may not be written, as in a dry run).
  int64_t Of(dev_t dev, At at, const std::string& dest, bool may_write);

 private:
  std::mutex mu_;
  std::vector<std::pair<dev_t, int64_t>> known_;
};

// Whether the times of there (a copy) may be src's cut down by a coarser
// file system: there is not later and less than two seconds earlier.
bool MayBeCutDown(const struct timespec& src, const struct timespec& there);

}  // namespace treecopy::internal
