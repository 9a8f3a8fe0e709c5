#include <fcntl.h>
#include <sys/stat.h>

#include "treecopy/base/syscall.h"
#include "treecopy/metadata/preserve.h"

namespace treecopy::internal {

namespace {

// Rounds a time up to the next whole microsecond (a time already on one is
// unchanged): n ns -> (n + 999) / 1000 us, truncated toward zero, then split
// into whole seconds rounded down and a microsecond part 0..999999. 128-bit
// arithmetic keeps the same rule for times beyond a 64-bit nanosecond count.
struct timespec RoundToMicroseconds(const struct timespec& t) {
  const __int128 ns = static_cast<__int128>(t.tv_sec) * 1000000000 + t.tv_nsec;
  const __int128 us = (ns + 999) / 1000;
  __int128 sec = us / 1000000;
  __int128 frac = us % 1000000;
  if (frac < 0) {
    frac += 1000000;
    sec -= 1;
  }
  struct timespec out {};
  out.tv_sec = static_cast<time_t>(sec);
  out.tv_nsec = static_cast<long>(frac * 1000);
  return out;
}

}  // namespace

Error preserveLtimes(const struct stat& link_status, At dest_at) {
  const struct timespec both[2] = {RoundToMicroseconds(link_status.st_atim), RoundToMicroseconds(link_status.st_mtim)};
  if (RetryEintr([&] { return ::utimensat(dest_at.fd, dest_at.name, both, AT_SYMLINK_NOFOLLOW); }) != 0) {
    return Error::Bare("chtimes", dest_at.name, errno);
  }
  return Error();
}

Error SetOwnTimes(const struct stat& st, At dest_at, const std::string& dest) {
  const struct timespec both[2] = {st.st_atim, st.st_mtim};
  if (RetryEintr([&] { return ::utimensat(dest_at.fd, dest_at.name, both, AT_SYMLINK_NOFOLLOW); }) != 0) {
    return Error::Path("chtimes", dest, errno);
  }
  return Error();
}

}  // namespace treecopy::internal
