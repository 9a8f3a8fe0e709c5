/*
 * Takes the modification time from the status itself and the other two from its raw record,
 * repeating the first without one.
 */
#include "treecopy/stat_times.h"

namespace treecopy {

TimeSpec getTimeSpec(const FileStatus& status) {
  TimeSpec times;
  times.ModTime = status.ModTime();
  if (const struct stat* st = status.Sys()) {
    times.AccessTime = st->st_atim;
    times.ChangeTime = st->st_ctim;
  } else {
    times.AccessTime = times.ModTime;
    times.ChangeTime = times.ModTime;
  }
  return times;
}

}  // namespace treecopy
