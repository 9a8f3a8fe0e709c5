#include <fcntl.h>
#include <sys/stat.h>

#include "treecopy/base/syscall.h"
#include "treecopy/metadata/preserve.h"
#include "treecopy/stat_times.h"

namespace treecopy::internal {

// Times are handed over as the seconds and nanoseconds the system reported,
// so every time the system can hold arrives exactly, also beyond the
// +-292 years that a 64-bit nanosecond count reaches.
Error preserveTimes(const FileStatus& status, const std::string& dest, int dest_fd) {
  const TimeSpec times = getTimeSpec(status);
  const struct timespec both[2] = {times.AccessTime, times.ModTime};
  int rc = RetryEintr(
      [&] { return dest_fd >= 0 ? ::futimens(dest_fd, both) : ::utimensat(AT_FDCWD, dest.c_str(), both, 0); });
  if (rc != 0) return Error::Path("chtimes", dest, errno);
  return Error();
}

}  // namespace treecopy::internal
